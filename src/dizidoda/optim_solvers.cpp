// The solvers of the `optim` submodule: initial-value ODEs (solve_ivp, euler,
// rk45, bdf2), quadratic programming (quadprog), finite-difference PDEs
// (heat_equation_1d, wave_equation_1d, laplace_2d) and the sparse iterative
// solvers (conjugate_gradient, bicgstab, preconditioned_cg). Every Python
// callable goes through a bridge that turns a failed call into a fixed value
// and marks the run, so that a run with a failed evaluation never reports
// success.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "dizidoda/optim.hpp"
#include "ondrel_optim/ode/method.hpp"
#include "ondrel_optim/pde/finite_diff.hpp"
#include "ondrel_optim/quadprog/active_set.hpp"
#include "ondrel_optim/sparse_solve.hpp"

namespace dizidoda::optim {

// A tuple of exactly two numbers (a grid's range).
struct Range {
  // Kept in the order given: nothing here sorts the two or requires the first to be the smaller.
  std::pair<double, double> ends;
};

// A sequence of non-negative integers (matrix indices).
struct Indices {
  // Order and duplicates are kept, because entry k of a row list belongs with entry k of the
  // column and value lists.
  std::vector<std::size_t> values;
};

}  // namespace dizidoda::optim

namespace dizidoda::py {

namespace {

template <class I>
bool read_indices(const Buffer& b, std::vector<std::size_t>& out) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    const I v = b.item<I>(i);
    // Checked before the cast, which would wrap: -1 would become the largest std::size_t instead
    // of being refused.
    if constexpr (std::is_signed_v<I>)
      if (v < 0) return false;
    out.push_back(static_cast<std::size_t>(v));
  }
  return true;
}

// A one-dimensional buffer of native integers of 4 or 8 bytes (numpy
// int32/int64 arrays, array('l')) read in one pass; nothing when the object is
// not one or holds a negative value, which the item-by-item conversion then
// refuses.
std::optional<std::vector<std::size_t>> native_indices(PyObject* o) {
  // These flags admit any stride, so a slice such as a[::2] is read here too; item() steps by the
  // stride.
  const auto b = Buffer::one_axis(o, PyBUF_RECORDS_RO);
  if (!b) return std::nullopt;
  std::vector<std::size_t> values;
  values.reserve(b->size());
  bool ok;
  // The item size decides as well as the code, since a native 'l' has 4 bytes on some platforms
  // and 8 on others; that is why it stands in both lists. Other codes, such as 'd' or 'h', go to
  // the item-by-item conversion.
  if (b->holds<std::int32_t>("ilq")) ok = read_indices<std::int32_t>(*b, values);
  else if (b->holds<std::uint32_t>("ILQ")) ok = read_indices<std::uint32_t>(*b, values);
  else if (b->holds<std::int64_t>("ilq")) ok = read_indices<std::int64_t>(*b, values);
  else if (b->holds<std::uint64_t>("ILQ")) ok = read_indices<std::uint64_t>(*b, values);
  else return std::nullopt;
  if (!ok) return std::nullopt;
  return values;
}

}  // namespace

// Takes a tuple or an instance of a subclass; a list of two numbers is refused.
template <>
struct From<optim::Range> {
  static optim::Range convert(PyObject* o) {
    if (!PyTuple_Check(o)) conversion_error(o, "PyTuple");
    if (PyTuple_GET_SIZE(o) != 2)
      value_error("expected a tuple of length 2 (got " + std::to_string(PyTuple_GET_SIZE(o)) + ")");
    // Converted in its own statement, ahead of the second: when both ends are bad, the error is
    // about the first.
    const double a = From<double>::convert(PyTuple_GET_ITEM(o, 0));
    return optim::Range{{a, From<double>::convert(PyTuple_GET_ITEM(o, 1))}};
  }
};

// Tries the one-pass buffer read first and falls back to converting item by item, which is also
// where the error for a bad item comes from.
template <>
struct From<optim::Indices> {
  static optim::Indices convert(PyObject* o) {
    // Tests whether the optional holds a vector, not whether that vector has items, so an empty
    // integer array is done here.
    if (auto values = native_indices(o)) return {std::move(*values)};
    std::vector<std::size_t> out;
    out.reserve(static_cast<std::size_t>(sequence_length(o)));
    for_each_item(o, [&](PyObject* item) { out.push_back(From<std::uint64_t>::convert(item)); });
    return {std::move(out)};
  }
};

}  // namespace dizidoda::py

namespace dizidoda::optim {

namespace {

namespace oo = ondrel_optim;
namespace ode = ondrel_optim::ode;

// Throws rather than marking the run as failed: a derivative of the wrong length ends the solve
// with an exception, unlike a callable that raises.
[[noreturn]] void wrong_length(std::size_t expected, std::size_t got) {
  py::value_error("expected a sequence of length " + std::to_string(expected) + " (got " + std::to_string(got) +
                  ")");
}

// f(t, y) with y as a new list of floats at every call. The result may be any
// sequence but a str; its first n items are the derivative, and a shorter one
// is refused with ValueError. A call that raises or gives something that does
// not convert yields n NaN values.
struct OdeRhs {
  // Borrowed: whoever builds the bridge must keep the callable alive for the whole solve.
  PyObject* f;
  // Nothing here clears it, so one failed evaluation marks the whole run even if later ones
  // succeed.
  bool failed = false;
  std::vector<double> values;  // the converted result, kept between calls

  void operator()(double t, std::span<const double> y, std::span<double> out) {
    const std::size_t n = y.size();
    if (convert(call(t, y))) {
      // Must precede the copy, which reads n items. With n = 2, a result of three items passes and
      // its third is ignored, while a result of one item throws.
      if (values.size() < n) wrong_length(n, values.size());
      std::copy_n(values.begin(), n, out.begin());
      return;
    }
    // Reached both with a Python exception pending, as after a call that raised, and without one,
    // as after a str result.
    absorb_callable_failure(failed);
    // Every component is overwritten, so the solver does not go on with whatever out held before;
    // NaN also carries through the arithmetic of the step.
    std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
  }

 private:
  // Gives a null Ref when building the arguments or the call itself fails. Since the state is
  // copied into a list, a callable that changes or keeps its y does not touch the solver's own
  // vector.
  py::Ref call(double t, std::span<const double> y) {
    py::Ref time = py::Ref::steal_or_null(PyFloat_FromDouble(t));
    py::Ref state = py::Ref::steal_or_null(PyList_New(static_cast<Py_ssize_t>(y.size())));
    if (!time || !state) return {};
    for (std::size_t i = 0; i < y.size(); ++i) {
      PyObject* v = PyFloat_FromDouble(y[i]);
      // The list may be dropped half filled: its remaining slots are null, which the list's
      // deallocation accepts.
      if (!v) return {};
      // Hands the reference to v over to the list, so v is not released here.
      PyList_SET_ITEM(state.get(), static_cast<Py_ssize_t>(i), v);
    }
    // The vectorcall only borrows its arguments; time and state own them until it has returned.
    PyObject* args[2] = {time.get(), state.get()};
    return py::Ref::steal_or_null(PyObject_Vectorcall(f, args, 2, nullptr));
  }

  // Appends only on success, so after a false the vector holds a partial result that convert's
  // caller must not use.
  static bool item(PyObject* o, std::vector<double>& out) {
    const auto v = py::try_float(o);
    if (!v) return false;
    out.push_back(*v);
    return true;
  }

  // Whether r (null after a failed call) converted into `values`.
  bool convert(const py::Ref& r) {
    // Clearing keeps the capacity, so repeated results of the same length need no new allocation.
    values.clear();
    if (!r) return false;
    PyObject* o = r.get();
    // Reads the storage of a list or tuple directly. Subclasses come this way too, so an
    // overridden __getitem__ or __len__ is not consulted.
    if (PyList_Check(o) || PyTuple_Check(o)) {
      // The size is re-read at every item: a conversion may run Python code
      // that shrinks a list.
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
        // Holds the item during its conversion, which may run Python code that removes it from the
        // list.
        py::Ref v = py::Ref::borrow(PySequence_Fast_GET_ITEM(o, i));
        if (!item(v.get(), values)) return false;
      }
      return true;
    }
    // A str passes the sequence check, hence its own test. A bare number is no sequence, so even
    // for a single equation f must return something like [v] and not v.
    if (PyUnicode_Check(o) || !PySequence_Check(o)) return false;
    const Py_ssize_t len = PySequence_Size(o);
    // A negative length means that the object's __len__ raised.
    if (len < 0) return false;
    // The length is read once here. If the sequence shrinks meanwhile, fetching a missing item
    // normally raises, and the whole evaluation then counts as failed.
    for (Py_ssize_t i = 0; i < len; ++i) {
      py::Ref v = py::Ref::steal_or_null(PySequence_GetItem(o, i));
      if (!v || !item(v.get(), values)) return false;
    }
    return true;
  }
};

// `y` gets one inner list for each recorded state, so y[i][j] is component j of state i; SciPy's
// solve_ivp lays its `y` out the other way round.
py::Ref ode_to_dict(const ode::OdeResult& r, bool failed) {
  py::Ref states = py::list_of(r.size(), [&](std::size_t i) {
    const auto y = r.state(i);
    return py::list_of(y.size(), [&](std::size_t j) { return py::to_py(y[j]); });
  });
  py::Dict d;
  d.set("t", r.t).set("y", std::move(states)).set("n_evals", r.n_evals).set("n_steps", r.n_steps);
  // A failed evaluation overrides the solver's own verdict, while the states computed up to the
  // end are still returned.
  d.set("success", r.success && !failed);
  return d.release();
}

using ode::OdeMethod;

// The common body of the four ODE entry points, which differ only in how they choose the method.
py::Ref solve(OdeMethod method, PyObject* f, QueryPair t_span, Floats y0, double atol, double rtol,
              std::uint64_t max_steps) {
  OdeRhs rhs{f, false, {}};
  // Fields not set below keep the defaults of OdeOptions.
  ode::OdeOptions options;
  options.atol = atol;
  options.rtol = rtol;
  options.max_steps = max_steps;
  const ode::OdeResult r = ode::solve(method, rhs, t_span.xy, y0.values, options);
  // The flag is read after the solver has returned, so that it covers the evaluations of the whole
  // run.
  return ode_to_dict(r, rhs.failed);
}

// The method name is parsed before the solve begins, so f is not called when parse_method refuses
// the name.
py::Ref solve_ivp(PyObject* f, QueryPair t_span, Floats y0, std::string method, double atol, double rtol,
                  std::uint64_t max_steps) {
  return solve(ode::parse_method(method), f, t_span, std::move(y0), atol, rtol, max_steps);
}

// This and the next two bodies share kOdeSignature, so their parameters must stay in its order:
// arguments are bound by position in that text.
py::Ref euler(PyObject* f, QueryPair t_span, Floats y0, double atol, double rtol, std::uint64_t max_steps) {
  return solve(OdeMethod::Euler, f, t_span, std::move(y0), atol, rtol, max_steps);
}
py::Ref rk45(PyObject* f, QueryPair t_span, Floats y0, double atol, double rtol, std::uint64_t max_steps) {
  return solve(OdeMethod::Rk45, f, t_span, std::move(y0), atol, rtol, max_steps);
}
py::Ref bdf2(PyObject* f, QueryPair t_span, Floats y0, double atol, double rtol, std::uint64_t max_steps) {
  return solve(OdeMethod::Bdf2, f, t_span, std::move(y0), atol, rtol, max_steps);
}

using Rows = std::vector<std::vector<double>>;

// No Python callable takes part, so there is no failure flag to merge and `converged` is the
// solver's own. h and a_ub are dense, one inner vector for each row.
py::Ref quadprog(Rows h, std::vector<double> c, Rows a_ub, std::vector<double> b_ub, std::uint64_t max_iter) {
  const auto r = oo::quadprog::active_set::quadprog(h, c, a_ub, b_ub, max_iter);
  py::Dict d;
  d.set("x", r.x).set("fun", r.fun).set("iterations", r.iterations).set("converged", r.converged);
  d.set("message", r.message);
  return d.release();
}

constexpr const char* kQuadprogDoc =
    "Solve a convex quadratic program: minimize `0.5 x^T H x + c^T x`\n"
    "subject to `A_ub @ x <= b_ub`.\n\n"
    "Returns a dict with keys: `x`, `fun`, `iterations`, `converged`, `message`;\n"
    "`converged` is False for a problem that is not convex or is unbounded.";

namespace fd = ondrel_optim::pde::finite_diff;

// f(x) for the initial states; 0.0 when the call fails.
struct PointBridge {
  // Borrowed, as in OdeRhs.
  PyObject* f;
  bool failed = false;
  double operator()(double x) {
    // A fresh flag for each call. Passing `failed` itself would either lose an earlier failure or
    // turn later good values into 0.0.
    bool bad = false;
    const double v = call_float_fn(f, x, bad);
    if (!bad) return v;
    failed = true;
    return 0.0;
  }
};

// boundary(x, y): None leaves the point free, a number fixes it; a failed call
// leaves it free.
struct BoundaryBridge {
  PyObject* f;
  bool failed = false;
  std::optional<double> operator()(double x, double y) {
    const py::Ref r = py::try_call(f, x, y);
    // None has to be tested before the number conversion, or a free point would count as a failed
    // call.
    if (r.get() == Py_None) return std::nullopt;
    if (const auto v = py::try_float(r)) return *v;
    // Reached by a call that raised and by a result that does not convert to a number.
    absorb_callable_failure(failed);
    return std::nullopt;
  }
};

// Shared by the three PDE solvers. The key `t` is the time axis for the heat and wave equations,
// but the y-axis grid for laplace_2d.
py::Ref pde_to_dict(const fd::PdeResult& r, bool failed) {
  py::Ref rows = py::list_of(r.rows(), [&](std::size_t i) {
    const auto row = r.row(i);
    return py::list_of(row.size(), [&](std::size_t j) { return py::to_py(row[j]); });
  });
  py::Dict d;
  d.set("u", std::move(rows)).set("x", r.x).set("t", r.t).set("steps", r.steps);
  d.set("converged", r.converged && !failed);
  return d.release();
}

py::Ref heat_equation_1d(PyObject* initial, Range x_range, std::uint64_t n_x, double t_final, std::uint64_t n_t,
                         double alpha, double left_bc, double right_bc) {
  // The bridge must outlive the solver call, because its flag is read for the result afterwards.
  PointBridge u0{initial};
  const auto r = fd::heat_equation_1d(u0, x_range.ends, n_x, t_final, n_t, alpha,
                                      fd::BoundaryCondition::dirichlet(left_bc),
                                      fd::BoundaryCondition::dirichlet(right_bc));
  return pde_to_dict(r, u0.failed);
}

py::Ref wave_equation_1d(PyObject* initial_u, PyObject* initial_ut, Range x_range, std::uint64_t n_x, double t_final,
                         std::uint64_t n_t, double c, double left_bc, double right_bc) {
  // Two bridges keep two flags, and a failure in either the displacement or the velocity makes
  // `converged` False.
  PointBridge u0{initial_u}, ut0{initial_ut};
  const auto r = fd::wave_equation_1d(u0, ut0, x_range.ends, n_x, t_final, n_t, c,
                                      fd::BoundaryCondition::dirichlet(left_bc),
                                      fd::BoundaryCondition::dirichlet(right_bc));
  return pde_to_dict(r, u0.failed || ut0.failed);
}

py::Ref laplace_2d(PyObject* boundary, Range x_range, Range y_range, std::uint64_t n_x, std::uint64_t n_y,
                   std::uint64_t max_iter, double tol) {
  // A failed call leaves its point free, so the grid is still solved, but with a missing
  // constraint; `converged` is then False whatever the iteration reached.
  BoundaryBridge fixed{boundary};
  const auto r = fd::laplace_2d(fixed, x_range.ends, y_range.ends, n_x, n_y, max_iter, tol);
  return pde_to_dict(r, fixed.failed);
}

constexpr const char* kHeatDoc =
    "Solve the 1-D heat equation u_t = alpha * u_xx with Dirichlet boundary conditions.\n\n"
    "`initial` is a callable providing the initial temperature distribution.\n"
    "Returns a dict with keys: `u`, `x`, `t`, `steps`, `converged`.";
constexpr const char* kWaveDoc =
    "Solve the 1-D wave equation u_tt = c^2 * u_xx with Dirichlet boundary conditions.\n\n"
    "`initial_u` provides the initial displacement, `initial_ut` the initial velocity.\n"
    "Returns a dict with keys: `u`, `x`, `t`, `steps`, `converged`.";
constexpr const char* kLaplaceDoc =
    "Solve the 2-D Laplace equation (steady-state) on a rectangular domain.\n\n"
    "`boundary` is a callable `(x, y) -> float | None`.  Return a float for boundary\n"
    "points and `None` for interior points.\n"
    "Returns a dict with keys: `u`, `x`, `t` (y-axis grid), `steps`, `converged`.";

namespace ss = ondrel_optim::sparse_solve;
using Csr = voveve_zida::linalg::sparse::CsrMatrix<double>;
using Start = std::optional<std::span<const double>>;

// Chosen at compile time: each value gives sparse_solve its own instantiation, whose address
// add_solvers can register as a separate Python function.
enum class Krylov { ConjugateGradient, PreconditionedCg, Bicgstab };

// The matrix is n × n from the triplets; their errors are the tensor core's,
// raised with its own text.
template <Krylov Method>
py::Ref sparse_solve(std::uint64_t n, Indices a_rows, Indices a_cols, Floats a_vals, Floats b,
                     std::optional<Floats> x0, std::uint64_t max_iter, double tol) {
  // Runs before the triplets are assembled, so a refused n is reported ahead of any error in them.
  ss::require_system<double>(n);
  // The three triplet vectors are moved from here and must not be used below; b and x0 are left
  // intact for the solver.
  const Csr a = Csr::from_triplets(n, n, std::move(a_rows.values), std::move(a_cols.values), std::move(a_vals.values));
  // Only a view of x0's numbers. It stays valid because x0 is a parameter of this function and
  // lives until the return.
  const Start start = x0 ? Start(x0->values) : std::nullopt;
  // Calling the lambda at once lets r be const while only the chosen branch is compiled. The
  // solvers take tol before max_iter, the reverse of the Python signature; swapping them would
  // still compile through implicit conversion.
  const auto r = [&] {
    if constexpr (Method == Krylov::ConjugateGradient)
      return ss::conjugate_gradient<double>(a, b.values, start, tol, max_iter);
    else if constexpr (Method == Krylov::PreconditionedCg)
      return ss::preconditioned_cg<double>(a, b.values, ss::JacobiPreconditioner<double>(a), start, tol, max_iter);
    else
      return ss::bicgstab<double>(a, b.values, start, tol, max_iter);
  }();
  py::Dict d;
  d.set("x", r.x).set("iterations", r.iterations).set("residual_norm", r.residual_norm).set("converged", r.converged);
  return d.release();
}

// Must list the parameters in the order of sparse_solve. The None default for x0 arrives as an
// empty optional, that is, no starting vector.
constexpr const char* kSparseSignature = "(n, a_rows, a_cols, a_vals, b, x0=None, max_iter=1000, tol=1e-10)";
constexpr const char* kSparseReturns =
    "`a_rows`, `a_cols`, `a_vals` describe the sparse matrix in COO (triplet)\n"
    "format.  Returns a dict with keys: `x`, `iterations`, `residual_norm`,\n"
    "`converged`.";
// Joined when the program starts. The shared tail is a constexpr pointer to a literal, so it is
// ready before this initializer runs.
const std::string kConjugateGradientDoc =
    std::string("Solve a sparse symmetric positive-definite system `Ax = b` using\n"
                "the Conjugate Gradient method.\n\n") +
    kSparseReturns;
const std::string kBicgstabDoc =
    std::string("Solve a general (non-symmetric) sparse system `Ax = b` using BiCGSTAB.\n\n") + kSparseReturns;
const std::string kPreconditionedCgDoc = std::string(
                                             "Solve `Ax = b` using the Preconditioned Conjugate Gradient method\n"
                                             "with Jacobi (diagonal) preconditioning.\n\n") +
                                         kSparseReturns;

constexpr const char* kOdeReturns = "Returns a dict with keys: `t`, `y`, `n_evals`, `n_steps`, `success`.";
const std::string kSolveIvpDoc = std::string(
                                     "Solve an initial-value ODE problem: y'(t) = f(t, y), y(t0) = y0.\n\n"
                                     "`method` can be `\"euler\"`, `\"rk45\"`, or `\"bdf2\"`.\n") +
                                 kOdeReturns;
const std::string kEulerDoc = std::string("Solve an ODE using the forward Euler method.\n\n") + kOdeReturns;
const std::string kRk45Doc =
    std::string("Solve an ODE using the Dormand-Prince RK4(5) adaptive method.\n\n") + kOdeReturns;
const std::string kBdf2Doc =
    std::string("Solve an ODE using the BDF-2 implicit method (suited for stiff systems).\n\n") + kOdeReturns;
// The defaults are Python literals, evaluated when the signature is parsed; changing one here
// changes it for euler, rk45 and bdf2, but not for solve_ivp.
constexpr const char* kOdeSignature = "(f, t_span, y0, atol=1e-6, rtol=1e-3, max_steps=10000)";

}  // namespace

// solve_ivp has `method` as its fourth positional parameter, where the other three have `atol`, so
// positional calls cannot be exchanged between them.
void add_ode(py::Module& m) {
  m.add_function<&solve_ivp>("solve_ivp", "(f, t_span, y0, method=\"rk45\", atol=1e-6, rtol=1e-3, max_steps=10000)",
                             kSolveIvpDoc);
  m.add_function<&euler>("euler", kOdeSignature, kEulerDoc);
  m.add_function<&rk45>("rk45", kOdeSignature, kRk45Doc);
  m.add_function<&bdf2>("bdf2", kOdeSignature, kBdf2Doc);
}

// Each text signature must match its function's parameters in number and order, with the
// parameters that have defaults last, as parse_signature requires.
void add_solvers(py::Module& m) {
  m.add_function<&quadprog>("quadprog", "(h, c, a_ub, b_ub, max_iter=200)", kQuadprogDoc);
  m.add_function<&heat_equation_1d>("heat_equation_1d",
                                    "(initial, x_range, n_x, t_final, n_t, alpha=1.0, left_bc=0.0, right_bc=0.0)",
                                    kHeatDoc);
  m.add_function<&wave_equation_1d>(
      "wave_equation_1d", "(initial_u, initial_ut, x_range, n_x, t_final, n_t, c=1.0, left_bc=0.0, right_bc=0.0)",
      kWaveDoc);
  m.add_function<&laplace_2d>("laplace_2d", "(boundary, x_range, y_range, n_x, n_y, max_iter=10000, tol=1e-8)",
                              kLaplaceDoc);
  // The template argument selects the algorithm; the Python name and the docstring are separate
  // and must be kept in step with it.
  m.add_function<&sparse_solve<Krylov::ConjugateGradient>>("conjugate_gradient", kSparseSignature,
                                                           kConjugateGradientDoc);
  m.add_function<&sparse_solve<Krylov::Bicgstab>>("bicgstab", kSparseSignature, kBicgstabDoc);
  m.add_function<&sparse_solve<Krylov::PreconditionedCg>>("preconditioned_cg", kSparseSignature,
                                                          kPreconditionedCgDoc);
}

}  // namespace dizidoda::optim
