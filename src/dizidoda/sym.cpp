// The `sym` submodule: symbolic expressions as the immutable Python class Expr
// and the functions that build and transform them.
#include <string>

#include "dizidoda/py.hpp"
#include "ondrel_sym/algebra.hpp"
#include "ondrel_sym/diff.hpp"
#include "ondrel_sym/error.hpp"
#include "ondrel_sym/expr.hpp"
#include "ondrel_sym/integrate.hpp"
#include "ondrel_sym/polynomial.hpp"
#include "ondrel_sym/simplify.hpp"
#include "ondrel_sym/solve.hpp"
#include "ondrel_sym/taylor.hpp"

namespace dizidoda::sym {

namespace se = ondrel_sym::expr;
using ondrel_sym::Expr;

// The tree is never changed after the object is made, so every object is an
// immutable value and operators share their operands' nodes.
struct PyExpr {
  // The operators take Expr by value and move from their copies, so this member stays intact
  // however often the object is used as an operand.
  Expr expr;
};

// A polynomial, likewise never changed after the object is made.
struct PyPolynomial {
  // Coefficient i belongs to the i-th power, which is the order polynomial_text relies on.
  ondrel_sym::Polynomial poly;
};

// The variable values of `eval`: a dict (or a subclass) from str to float.
struct VarValues {
  se::Bindings values;
};

}  // namespace dizidoda::sym

// Only exact str keys and exact float or int values convert without running
// Python code; otherwise the dict is copied first, since a conversion could
// change the caller's dict while it is being walked.
template <>
struct dizidoda::py::From<dizidoda::sym::VarValues> {
  static dizidoda::sym::VarValues convert(PyObject* o) {
    if (!PyDict_Check(o)) conversion_error(o, "PyDict");
    // Takes a reference of its own, so the caller's dict and a fresh copy can be released in the
    // same way.
    Ref walked = Ref::borrow(o);
    if (!only_plain_entries(o)) {
      // PyDict_Copy returns a new reference, so it is stolen rather than borrowed. A null result
      // means Python has already set its exception, and the bare Error carries that outward.
      walked = Ref::steal(PyDict_Copy(o));
      if (!walked) throw Error{};
    }
    dizidoda::sym::VarValues vars;
    PyObject *k, *v;
    // PyDict_Next keeps its place in `pos`, which must start at 0 and must not be altered by the
    // loop. The keys and values it yields are borrowed from the dict being walked, which `walked`
    // keeps alive.
    Py_ssize_t pos = 0;
    while (PyDict_Next(walked.get(), &pos, &k, &v)) {
      // Conversion may run Python code here, for instance a value's own __float__. That is
      // harmless to the walk because such entries have already forced a copy.
      auto name = From<std::string>::convert(k);
      vars.values.set(std::move(name), From<double>::convert(v));
    }
    return vars;
  }

  // A single entry outside the exact types is enough to answer false, and an empty dict answers
  // true. {"x": 2} is walked directly, while {"x": True} is copied first because bool is a
  // subclass of int. A false answer does not reject the dict.
  static bool only_plain_entries(PyObject* o) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (!PyUnicode_CheckExact(k) || !(PyFloat_CheckExact(v) || PyLong_CheckExact(v))) return false;
    }
    return true;
  }
};

namespace dizidoda::sym {

namespace {

// The one place where a library expression becomes a Python Expr. The inner py::wrap is a
// different function, which takes the finished PyExpr.
py::Ref wrap(Expr e) { return py::wrap(PyExpr{std::move(e)}); }

// ---- module functions --------------------------------------------------------

py::Ref var(std::string name) { return wrap(se::var(std::move(name))); }
py::Ref constant(double v) { return wrap(Expr::constant(v)); }
py::Ref sym_pi() { return wrap(Expr::constant(se::kPi)); }
py::Ref sym_e() { return wrap(Expr::constant(se::kE)); }
// Makes a new object on each call. Since equality is by identity, sym_zero() == sym_zero() is
// False in Python; is_zero is the way to test the value.
py::Ref sym_zero() { return wrap(Expr::constant(0.0)); }
py::Ref sym_one() { return wrap(Expr::constant(1.0)); }

// The function kind is a template parameter, so each instantiation has its own address and can be
// registered directly, with no kind to pass at run time.
template <se::FuncKind K>
py::Ref sym_func(const PyExpr& expr) {
  return wrap(Expr::func(K, expr.expr));
}

// n 0 and 1 both give the first derivative.
py::Ref sym_diff(const PyExpr& expr, std::string wrt, std::uint64_t n) {
  return wrap(n <= 1 ? ondrel_sym::diff::diff(expr.expr, wrt) : ondrel_sym::diff::diff_n(expr.expr, wrt, n));
}

py::Ref sym_integrate(const PyExpr& expr, std::string wrt) {
  return wrap(ondrel_sym::integrate::integrate(expr.expr, wrt));
}
// Yields a plain number, so unlike sym_integrate there is no expression to wrap.
double sym_definite_integral(const PyExpr& expr, std::string wrt, double a, double b) {
  return ondrel_sym::integrate::definite_integral(expr.expr, wrt, a, b);
}

py::Ref sym_simplify(const PyExpr& expr) { return wrap(ondrel_sym::simplify::simplify(expr.expr)); }
py::Ref sym_expand(const PyExpr& expr) {
  return wrap(ondrel_sym::algebra::expand(expr.expr));
}
py::Ref sym_factor(const PyExpr& expr, const PyExpr& term) {
  return wrap(ondrel_sym::algebra::factor_out(expr.expr, term.expr));
}

py::Ref sym_solve_linear(const PyExpr& expr, std::string wrt) {
  return wrap(ondrel_sym::solve::solve_linear(expr.expr, wrt));
}
py::Ref sym_solve_quadratic(const PyExpr& expr, std::string wrt) {
  std::vector<Expr> roots = ondrel_sym::solve::solve_quadratic(expr.expr, wrt);
  // Each root is moved out of the vector, which relies on an index being asked for only once. The
  // list is as long as the vector, so no roots means an empty list.
  return py::list_of(roots.size(), [&](std::size_t i) { return wrap(std::move(roots[i])); });
}
py::Ref sym_taylor(const PyExpr& expr, std::string wrt, double center, std::uint64_t n) {
  return wrap(ondrel_sym::taylor::taylor(expr.expr, wrt, center, n));
}
py::Ref sym_maclaurin(const PyExpr& expr, std::string wrt, std::uint64_t n) {
  return wrap(ondrel_sym::taylor::maclaurin(expr.expr, wrt, n));
}

// ---- Expr methods --------------------------------------------------------------

double eval(const PyExpr& self, VarValues vars) { return self.expr.eval(vars.values); }

// Builds a new expression and leaves both operands unchanged: putting y for x in x + 1 gives y +
// 1, while the original still reads x + 1.
py::Ref substitute(const PyExpr& self, std::string var, const PyExpr& replacement) {
  return wrap(self.expr.substitute(var, replacement.expr));
}

std::vector<std::string> free_variables(const PyExpr& self) {
  const se::NameSet names = self.expr.free_variables();
  // The braces pick the vector's iterator-range constructor, so the names are copied out in the
  // set's own order before the set is destroyed.
  return {names.begin(), names.end()};
}

bool is_zero(const PyExpr& self) { return self.expr.is_zero(); }
bool is_one(const PyExpr& self) { return self.expr.is_one(); }
bool is_const(const PyExpr& self) { return self.expr.is_const(); }
std::optional<double> as_const(const PyExpr& self) { return self.expr.as_const(); }

// ---- Polynomial methods ------------------------------------------------------------

PyPolynomial make_polynomial(std::vector<double> coeffs) { return {ondrel_sym::Polynomial(std::move(coeffs))}; }

std::size_t degree(const PyPolynomial& self) { return self.poly.degree(); }
// Returns a copy, so changing the list in Python cannot reach the polynomial.
std::vector<double> coeffs(const PyPolynomial& self) { return self.poly.coeffs(); }
// Named apart from the Expr method above so that &dsym::eval refers to exactly one function; an
// overloaded name could not be resolved in the binding.
double poly_eval(const PyPolynomial& self, double x) { return self.poly.eval(x); }
std::vector<double> roots(const PyPolynomial& self) { return self.poly.roots(); }
// The sum goes into a new object, as the product does below, and neither operand changes.
py::Ref poly_add(const PyPolynomial& self, const PyPolynomial& other) {
  return py::wrap(PyPolynomial{self.poly.add(other.poly)});
}
py::Ref poly_mul(const PyPolynomial& self, const PyPolynomial& other) {
  return py::wrap(PyPolynomial{self.poly.mul(other.poly)});
}
// The caller chooses the variable name here, unlike the text form, which always uses x.
py::Ref to_expr(const PyPolynomial& self, std::string var_name) { return wrap(self.poly.to_expr(var_name)); }

// "Polynomial(1 + -2*x + 3*x^2)": the non-zero coefficients in the library's
// number form, lowest power first, always in x.
std::string polynomial_text(const ondrel_sym::Polynomial& p) {
  std::string out = "Polynomial(";
  // Tracks whether a term has been written, which the index cannot tell, because leading zero
  // coefficients are skipped.
  bool first = true;
  const std::vector<double>& c = p.coeffs();
  for (std::size_t i = 0; i < c.size(); ++i) {
    // Also skips negative zero, which compares equal to 0.0.
    if (c[i] == 0.0) continue;
    if (!first) out += " + ";
    first = false;
    se::append_number(out, c[i]);
    // The constant term gets no suffix and the first power no exponent. Coefficients 0, 1, 0, 4
    // give "Polynomial(1*x + 4*x^3)": a coefficient of 1 is still printed, and a plus sign is
    // written only from the second term on.
    if (i == 1) out += "*x";
    if (i >= 2) out += "*x^" + std::to_string(i);
  }
  // Still true when every coefficient was zero or there were none, so the result is
  // "Polynomial(0)" and not empty brackets.
  if (first) out += '0';
  out += ')';
  return out;
}

// __repr__ and __str__, read without a borrow.
std::string polynomial_repr(PyObject* self) {
  return polynomial_text(py::instance_of<PyPolynomial>(self)->value().poly);
}

// ---- special methods -------------------------------------------------------------

PyExpr* expr_of(PyObject* o) {
  // Null for an object that is not an Expr. The binary operators must test for that, while
  // __repr__ and __neg__ need not, because Python calls those slots only with an instance of the
  // class.
  auto* inst = py::instance_of<PyExpr>(o);
  // Points into the Python object, so it is valid only as long as that object is.
  return inst ? &inst->value() : nullptr;
}

// __str__ and __repr__, read without a borrow.
std::string expr_repr(PyObject* self) { return expr_of(self)->expr.to_string(); }

// __neg__
PyObject* slot_neg(PyObject* self) noexcept {
  // Python calls this from C, where no exception may escape. The guard catches it and returns the
  // null pointer that signals an error.
  return py::guard<PyObject*>(nullptr, [&] { return wrap(-expr_of(self)->expr).release(); });
}

// A non-Expr operand on either side answers NotImplemented: no number is
// turned into a constant.
template <Expr (*Op)(Expr, Expr)>
PyObject* binary(PyObject* a, PyObject* b) noexcept {
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    // Python calls the same slot for x + 2 and 2 + x, so either argument may be the foreign one
    // and both are looked up.
    PyExpr* l = expr_of(a);
    PyExpr* r = expr_of(b);
    // Lets Python try the other operand's type. If that does not answer either, the user gets a
    // TypeError, so x + 2 has to be written as x + constant(2).
    if (!l || !r) Py_RETURN_NOTIMPLEMENTED;
    // The operands are copied into Op by value, so the moves inside it take from the copies and
    // not from the Python objects.
    return wrap(Op(l->expr, r->expr)).release();
  });
}

// This function and the four after it give every operator the exact signature that `binary` takes
// as a template argument.
Expr add(Expr a, Expr b) { return Expr::add(std::move(a), std::move(b)); }
Expr sub(Expr a, Expr b) { return std::move(a) - std::move(b); }
Expr mul(Expr a, Expr b) { return Expr::mul(std::move(a), std::move(b)); }
Expr div(Expr a, Expr b) { return std::move(a) / std::move(b); }
// Inside this namespace the name hides the C library's pow, so &pow in slot_pow means this
// function.
Expr pow(Expr a, Expr b) { return Expr::pow(std::move(a), std::move(b)); }

// __pow__: the modulus of pow(a, b, m) is accepted and ignored.
PyObject* slot_pow(PyObject* a, PyObject* b, PyObject*) noexcept { return binary<&pow>(a, b); }

}  // namespace

// Fills the submodule completely and attaches it last, so an exception on the way leaves the
// parent without a half-built `sym`.
void register_module(py::Module& parent) {
  auto m = py::Module::submodule("sym");
  m.add_class<PyExpr>();
  m.add_class<PyPolynomial>();
  m.add_function<&var>("var", "(name)", "Create a symbolic variable.");
  m.add_function<&constant>("constant", "(v)", "Create a symbolic constant.");
  m.add_function<&sym_pi>("sym_pi", "()", "Pi constant.");
  m.add_function<&sym_e>("sym_e", "()", "Euler's number.");
  m.add_function<&sym_zero>("sym_zero", "()", "Zero expression.");
  m.add_function<&sym_one>("sym_one", "()", "One expression.");
  m.add_function<&sym_func<se::FuncKind::Sin>>("sym_sin", "(expr)", "");
  m.add_function<&sym_func<se::FuncKind::Cos>>("sym_cos", "(expr)", "");
  m.add_function<&sym_func<se::FuncKind::Tan>>("sym_tan", "(expr)", "");
  m.add_function<&sym_func<se::FuncKind::Exp>>("sym_exp", "(expr)", "");
  m.add_function<&sym_func<se::FuncKind::Ln>>("sym_ln", "(expr)", "");
  m.add_function<&sym_func<se::FuncKind::Sqrt>>("sym_sqrt", "(expr)", "");
  m.add_function<&sym_func<se::FuncKind::Abs>>("sym_abs", "(expr)", "");
  // The default n=1 is written only in this signature text; sym_diff itself declares none.
  m.add_function<&sym_diff>("sym_diff", "(expr, wrt, n=1)", "Symbolic differentiation: d(expr)/d(var).");
  m.add_function<&sym_integrate>("sym_integrate", "(expr, wrt)", "Symbolic indefinite integration.");
  m.add_function<&sym_definite_integral>("sym_definite_integral", "(expr, wrt, a, b)",
                                         "Definite integral from a to b.");
  m.add_function<&sym_simplify>("sym_simplify", "(expr)", "Simplify expression.");
  m.add_function<&sym_expand>("sym_expand", "(expr)", "Expand products over sums.");
  m.add_function<&sym_factor>("sym_factor", "(expr, term)", "Factor out a common term.");
  m.add_function<&sym_solve_linear>("sym_solve_linear", "(expr, wrt)", "Solve linear equation expr = 0 for var.");
  m.add_function<&sym_solve_quadratic>("sym_solve_quadratic", "(expr, wrt)",
                                       "Solve quadratic equation expr = 0 for var.");
  m.add_function<&sym_taylor>("sym_taylor", "(expr, wrt, center, n)",
                              "Taylor series expansion around center to order n.");
  m.add_function<&sym_maclaurin>("sym_maclaurin", "(expr, wrt, n)", "Maclaurin series (Taylor around 0).");
  parent.attach(std::move(m));
}

}  // namespace dizidoda::sym

namespace dsym = dizidoda::sym;

// Gives Expr no constructor, so Python code obtains expressions from var, constant and the other
// module functions.
template <>
void dizidoda::py::define_class<dsym::PyExpr>(ClassBuilder<dsym::PyExpr>& c) {
  c.name("Expr");
  c.doc("", "");
  c.method<&dsym::eval>("eval", "($self, vars)", "Evaluate the expression with given variable bindings.");
  c.method<&dsym::substitute>("substitute", "($self, var, replacement)", "Substitute a variable with another expression.");
  c.method<&dsym::free_variables>("free_variables", "Get free variables in this expression.");
  c.method<&dsym::is_zero>("is_zero", "");
  c.method<&dsym::is_one>("is_one", "");
  c.method<&dsym::is_const>("is_const", "");
  c.method<&dsym::as_const>("as_const", "");
  // No richcompare or hash slot: == and hash() are those of object, by identity.
  c.str<&dsym::expr_repr>();
  c.repr<&dsym::expr_repr>();
  // Slots are stored as void pointers, so the compiler no longer checks their signatures. Each
  // function must have the shape its slot expects: one argument for negation, two for the
  // arithmetic slots and three for power, which is why __pow__ goes through slot_pow.
  c.slot(Py_nb_negative, reinterpret_cast<void*>(&dsym::slot_neg));                    // __neg__
  c.slot(Py_nb_add, reinterpret_cast<void*>(&dsym::binary<&dsym::add>));                // __add__
  c.slot(Py_nb_subtract, reinterpret_cast<void*>(&dsym::binary<&dsym::sub>));           // __sub__
  c.slot(Py_nb_multiply, reinterpret_cast<void*>(&dsym::binary<&dsym::mul>));           // __mul__
  c.slot(Py_nb_true_divide, reinterpret_cast<void*>(&dsym::binary<&dsym::div>));        // __truediv__
  c.slot(Py_nb_power, reinterpret_cast<void*>(&dsym::slot_pow));                      // __pow__
}

template <>
void dizidoda::py::define_class<dsym::PyPolynomial>(ClassBuilder<dsym::PyPolynomial>& c) {
  c.name("Polynomial");
  c.doc("(coeffs)", "");
  c.constructor<&dsym::make_polynomial>();
  c.method<&dsym::degree>("degree", "");
  c.method<&dsym::coeffs>("coeffs", "");
  c.method<&dsym::poly_eval>("eval", "($self, x)", "");
  c.method<&dsym::roots>("roots", "");
  // Addition and multiplication are bound as named methods and not as number slots, so it is
  // p.add(q) and not p + q.
  c.method<&dsym::poly_add>("add", "($self, other)", "");
  c.method<&dsym::poly_mul>("mul", "($self, other)", "");
  c.method<&dsym::to_expr>("to_expr", "($self, var_name=\"x\")", "Convert to symbolic expression.");
  // No richcompare or hash slot: == and hash() are those of object, by identity.
  c.str<&dsym::polynomial_repr>();
  c.repr<&dsym::polynomial_repr>();
}
