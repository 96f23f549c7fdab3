/*
 * Builds, frees, evaluates, rewrites, compares and prints expression trees whose nodes are
 * reference-counted and shared between expressions. The node builders record height, size and
 * whether a NaN lies inside, and refuse trees beyond the limits. The recursive walks depend on
 * that height limit to bound their stack use, and the comparisons use the recorded facts as
 * shortcuts. Since a node may belong to several trees, it is not altered after it is built until
 * its last reference goes.
 */
#include "ondrel_sym/expr.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <memory>
#include <cmath>
#include <new>
#include <utility>

#include "base/cancel.hpp"
#include "base/fault.hpp"
#include "ondrel_sym/error.hpp"

namespace ondrel_sym::expr {

namespace {

// Adds without wrapping, as a wrapped sum would look small to the limit check. Sizes grow fast
// because a shared sub-tree counts once for each place it appears: starting from size 1, repeating
// e + e gives 3, then 7, then 15.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Every algorithm builds its result node by node, so counting the nodes made
// lets a Ctrl-C stop any of them (expanding, differentiating, integrating,
// simplifying) wherever it spends its time.
constexpr std::uint64_t kNodesPerCancelCheck = std::uint64_t{1} << 14;
// One counter per thread, so threads building trees at the same time do not contend, and the nodes
// of many short operations add up to a check.
thread_local base::CancelCounter nodes_made(kNodesPerCancelCheck);

}  // namespace

// Frees without recursion, whatever the depth: nodes still to free are linked
// through their unused value storage.
void Expr::release(const Node* n) noexcept {
  // Testing a alone is enough, because unary and binary both fill it, whereas b stays empty in a
  // unary node.
  if (!n->a.n_) {
    delete n;  // a leaf
    return;
  }
  const Node* pending = n;
  const_cast<Node*>(n)->next_dead = nullptr;
  while (pending) {
    Node* p = const_cast<Node*>(pending);
    // Read before the children are handled, since they are pushed in front of this remainder and p
    // itself is deleted at the end of the round.
    pending = p->next_dead;
    for (Expr* child : {&p->a, &p->b}) {
      const Node* c = child->n_;
      if (!c) continue;
      // Detached before p is deleted; otherwise destroying p's own members would drop the same
      // reference again and bring back the recursion.
      child->n_ = nullptr;
      // Another holder keeps this child, and everything beneath it, alive. When both operands are
      // the same node, the loop comes here twice and only the second drop can reach 0.
      if (--c->refs != 0) continue;
      if (c->a.n_) {
        const_cast<Node*>(c)->next_dead = pending;
        pending = c;
      } else {
        delete c;  // a leaf
      }
    }
    delete p;
  }
}

Expr Expr::constant(double v) {
  auto* n = new Node;
  n->value = v;
  // Set at the leaves and passed upward by unary and binary, so operator== can tell in one step
  // whether a shared node may differ from itself.
  n->nan = std::isnan(v);
  return Expr(n);
}

Expr Expr::variable(std::string name) {
  // The string has an owner before the node is allocated, so it is freed if new Node throws. It is
  // handed over only once the node exists.
  auto text = std::make_unique<std::string>(std::move(name));
  auto* n = new Node;
  n->kind = Kind::Var;
  n->name = text.release();
  return Expr(n);
}

Expr Expr::binary(Kind k, Expr a, Expr b) {
  // The limit checks and the cancellation count come before new Node, while a and b still own the
  // operands, so leaving by an exception leaks nothing.
  const std::uint32_t height = std::max(a.height(), b.height()) + 1;
  if (height > kMaxHeight) throw LimitError::too_deep();
  const std::uint64_t size = saturating_sum(saturating_sum(a.size(), b.size()), 1);
  if (size > kMaxSize) throw LimitError::too_large();
  nodes_made.add();
  auto* n = new Node;
  n->kind = k;
  n->height = height;
  n->size = size;
  // Has to precede the moves below, which take the nodes out of a and b.
  n->nan = a.holds_nan() || b.holds_nan();
  n->a = std::move(a);
  n->b = std::move(b);
  return Expr(n);
}

Expr Expr::unary(Kind k, FuncKind f, Expr a) {
  const std::uint32_t height = a.height() + 1;
  if (height > kMaxHeight) throw LimitError::too_deep();
  const std::uint64_t size = saturating_sum(a.size(), 1);
  if (size > kMaxSize) throw LimitError::too_large();
  nodes_made.add();
  auto* n = new Node;
  n->kind = k;
  n->func = f;
  n->height = height;
  n->size = size;
  n->nan = a.holds_nan();
  n->a = std::move(a);
  return Expr(n);
}

Expr Expr::add(Expr a, Expr b) { return binary(Kind::Add, std::move(a), std::move(b)); }
Expr Expr::mul(Expr a, Expr b) { return binary(Kind::Mul, std::move(a), std::move(b)); }
Expr Expr::pow(Expr base, Expr exponent) { return binary(Kind::Pow, std::move(base), std::move(exponent)); }
// A negation has no function. Sin merely fills the parameter, and the walks here use func() only
// for Kind::Func.
Expr Expr::neg(Expr a) { return unary(Kind::Neg, FuncKind::Sin, std::move(a)); }
Expr Expr::func(FuncKind k, Expr a) { return unary(Kind::Func, k, std::move(a)); }

std::string_view func_name(FuncKind k) noexcept {
  switch (k) {
    case FuncKind::Sin: return "sin";
    case FuncKind::Cos: return "cos";
    case FuncKind::Tan: return "tan";
    case FuncKind::Exp: return "exp";
    case FuncKind::Ln: return "ln";
    case FuncKind::Sqrt: return "sqrt";
    case FuncKind::Abs: return "abs";
  }
  return "";
}

// Arguments outside a function's domain are not reported: ln of 0 gives -inf and sqrt of -1 gives
// NaN, which then flow on through the evaluation.
double apply(FuncKind k, double x) noexcept {
  switch (k) {
    case FuncKind::Sin: return std::sin(x);
    case FuncKind::Cos: return std::cos(x);
    case FuncKind::Tan: return std::tan(x);
    case FuncKind::Exp: return std::exp(x);
    case FuncKind::Ln: return std::log(x);
    case FuncKind::Sqrt: return std::sqrt(x);
    case FuncKind::Abs: return std::fabs(x);
  }
  return x;
}

// Exact, so 1e-300 is not zero although -0.0 is, while is_one accepts an error below kTolerance.
// NaN fails both tests.
bool Expr::is_zero() const noexcept { return is_const() && value() == 0.0; }
bool Expr::is_one() const noexcept { return is_const() && std::fabs(value() - 1.0) < kTolerance; }
std::optional<double> Expr::as_const() const noexcept {
  if (!is_const()) return std::nullopt;
  return value();
}

// ---- evaluation --------------------------------------------------------------

Bindings::Bindings(std::initializer_list<std::pair<std::string, double>> values) {
  for (const auto& [name, value] : values) set(name, value);
}

// Names start in a short list searched one by one and move to the hash map when a new name no
// longer fits within kSearched. Only one of the two holds entries at a time, and a non-empty
// hashed_ tells which. Setting a known name again replaces its value.
void Bindings::set(std::string name, double value) {
  if (!hashed_.empty()) {
    hashed_.insert_or_assign(std::move(name), value);
    return;
  }
  for (auto& [known, v] : few_) {
    if (known == name) {
      v = value;
      return;
    }
  }
  if (few_.size() < kSearched) {
    few_.emplace_back(std::move(name), value);
    return;
  }
  // Moving the names out leaves the entries of few_ useless, hence the clear. The new name cannot
  // collide, as the search above did not find it.
  for (auto& [known, v] : few_) hashed_.emplace(std::move(known), v);
  few_.clear();
  hashed_.emplace(std::move(name), value);
}

// The pointer leads into the container, so a later set may leave it dangling: few_ can reallocate
// or be emptied into hashed_.
const double* Bindings::find(const std::string& name) const {
  if (!hashed_.empty()) {
    auto it = hashed_.find(name);
    return it == hashed_.end() ? nullptr : &it->second;
  }
  for (const auto& [known, v] : few_) {
    if (known == name) return &v;
  }
  return nullptr;
}

namespace {

double eval_node(const Expr& e, const Bindings& vars) {
  switch (e.kind()) {
    case Kind::Const:
      return e.value();
    case Kind::Var: {
      const double* v = vars.find(e.name());
      if (!v) throw SymError::undefined_variable(e.name());
      return *v;
    }
    case Kind::Add: {
      // Evaluated in a statement of its own because C++ does not fix the order of the operands of
      // +. With two unbound names, the error thus names the leftmost.
      const double l = eval_node(e.left(), vars);
      return l + eval_node(e.right(), vars);
    }
    case Kind::Mul: {
      const double l = eval_node(e.left(), vars);
      return l * eval_node(e.right(), vars);
    }
    case Kind::Pow: {
      const double base = eval_node(e.left(), vars);
      const double exponent = eval_node(e.right(), vars);
      // Quotients arrive here, since a / b is built as a * b^(-1); std::pow alone would return an
      // infinity. A base of -0.0 is caught too, while 0^0 goes on to std::pow and gives 1.
      if (base == 0.0 && exponent < 0.0) throw SymError::division_by_zero();
      return std::pow(base, exponent);
    }
    case Kind::Neg:
      return -eval_node(e.left(), vars);
    case Kind::Func:
      return apply(e.func(), eval_node(e.left(), vars));
  }
  base::fault("unknown expression node kind");
}

}  // namespace

double Expr::eval(const Bindings& vars) const { return eval_node(*this, vars); }

// ---- substitution and variables ----------------------------------------------

namespace {

// Rebuilds only the nodes above a replaced variable; untouched sub-trees are shared.
Expr substitute_node(const Expr& e, std::string_view var, const Expr& replacement) {
  switch (e.kind()) {
    case Kind::Const:
      return e;
    case Kind::Var:
      // The replacement is not searched in turn, so replacing x by x + 1 ends after one pass.
      return e.name() == var ? replacement : e;
    case Kind::Neg:
    case Kind::Func: {
      Expr a = substitute_node(e.left(), var, replacement);
      // Getting the same node back means that nothing below was replaced. Comparing nodes costs
      // one step, where comparing trees would walk them again at each level.
      if (a.same_node(e.left())) return e;
      return e.kind() == Kind::Neg ? Expr::neg(std::move(a)) : Expr::func(e.func(), std::move(a));
    }
    case Kind::Add:
    case Kind::Mul:
    case Kind::Pow: {
      Expr l = substitute_node(e.left(), var, replacement);
      Expr r = substitute_node(e.right(), var, replacement);
      if (l.same_node(e.left()) && r.same_node(e.right())) return e;
      if (e.kind() == Kind::Add) return Expr::add(std::move(l), std::move(r));
      if (e.kind() == Kind::Mul) return Expr::mul(std::move(l), std::move(r));
      return Expr::pow(std::move(l), std::move(r));
    }
  }
  base::fault("unknown expression node kind");
}

void collect(const Expr& e, NameSet& set) {
  switch (e.kind()) {
    case Kind::Const:
      return;
    case Kind::Var:
      set.insert(e.name());
      return;
    case Kind::Neg:
    case Kind::Func:
      collect(e.left(), set);
      return;
    default:
      collect(e.left(), set);
      collect(e.right(), set);
  }
}

bool contains(const Expr& e, std::string_view var) {
  switch (e.kind()) {
    case Kind::Const:
      return false;
    case Kind::Var:
      return e.name() == var;
    case Kind::Neg:
    case Kind::Func:
      return contains(e.left(), var);
    default:
      return contains(e.left(), var) || contains(e.right(), var);
  }
}

}  // namespace

Expr Expr::substitute(std::string_view var, const Expr& replacement) const {
  return substitute_node(*this, var, replacement);
}

NameSet Expr::free_variables() const {
  NameSet set;
  collect(*this, set);
  return set;
}

void Expr::collect_vars(NameSet& set) const { collect(*this, set); }

bool Expr::free_variables_contains(std::string_view var) const { return contains(*this, var); }

// ---- equality ------------------------------------------------------------------

bool operator==(const Expr& a, const Expr& b) {
  // A shared node equals itself unless a NaN inside makes it differ.
  if (a.same_node(b) && !a.holds_nan()) return true;
  // From here on structure decides: x + y and y + x are unequal, 0.0 equals -0.0, and a NaN
  // constant is unequal even to itself.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Const:
      return a.value() == b.value();
    case Kind::Var:
      return a.name() == b.name();
    case Kind::Func:
      return a.func() == b.func() && a.left() == b.left();
    case Kind::Neg:
      return a.left() == b.left();
    default:
      return a.left() == b.left() && a.right() == b.right();
  }
}

bool identical(const Expr& a, const Expr& b) {
  if (a.same_node(b)) return true;
  // Height and size are stored in the nodes, so trees that differ in either are told apart without
  // a walk.
  if (a.kind() != b.kind() || a.height() != b.height() || a.size() != b.size()) return false;
  switch (a.kind()) {
    case Kind::Const:
      // Comparing bits separates 0.0 from -0.0 but lets a NaN match the same NaN. diff_n needs
      // this to notice a repeating derivative that holds a NaN, which operator== would not match.
      return std::bit_cast<std::uint64_t>(a.value()) == std::bit_cast<std::uint64_t>(b.value());
    case Kind::Var:
      return a.name() == b.name();
    case Kind::Func:
      return a.func() == b.func() && identical(a.left(), b.left());
    case Kind::Neg:
      return identical(a.left(), b.left());
    default:
      return identical(a.left(), b.left()) && identical(a.right(), b.right());
  }
}

// ---- text form -------------------------------------------------------------------

void append_number(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // The longest fixed text of a finite double (the smallest subnormal) is
  // under 400 characters.
  char buf[512];
  // Without a precision, this writes the shortest fixed digits that read back as the same double:
  // 0.5 gives 0.5 and 2.0 gives 2.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc{}) base::fault("a fixed double text fits in 512 characters");
  out.append(buf, r.ptr);
}

namespace {

void append_node(std::string& out, const Expr& e) {
  switch (e.kind()) {
    case Kind::Const: {
      const double c = e.value();
      // Any constant this close to pi prints by name, so the text does not preserve its exact
      // value.
      if (std::fabs(c - kPi) < kTolerance) {
        out += "pi";
      } else if (c < 0) {
        // The brackets keep the sign apart from an operator in front, as in (x * (-2)). Negative
        // zero is not below 0, so it prints as a bare -0.
        out += '(';
        append_number(out, c);
        out += ')';
      } else {
        append_number(out, c);
      }
      return;
    }
    case Kind::Var:
      out += e.name();
      return;
    case Kind::Add:
    case Kind::Mul:
    case Kind::Pow: {
      // Brackets around each binary node make precedence rules unnecessary: x + y * 2 prints as (x
      // + (y * 2)).
      out += '(';
      append_node(out, e.left());
      out += e.kind() == Kind::Add ? " + " : e.kind() == Kind::Mul ? " * " : "^";
      append_node(out, e.right());
      out += ')';
      return;
    }
    case Kind::Neg:
      out += "(-";
      append_node(out, e.left());
      out += ')';
      return;
    case Kind::Func:
      out += func_name(e.func());
      out += '(';
      append_node(out, e.left());
      out += ')';
      return;
  }
}

}  // namespace

void Expr::append_to(std::string& out) const { append_node(out, *this); }

std::string Expr::to_string() const {
  std::string out;
  append_node(out, *this);
  return out;
}

// ---- constructors and operators ---------------------------------------------------

Expr var(std::string name) { return Expr::variable(std::move(name)); }
// Like the operators below, this only builds a node: sin of the constant 0 stays a function node
// until it is evaluated or simplified.
Expr sin(Expr e) { return Expr::func(FuncKind::Sin, std::move(e)); }
Expr cos(Expr e) { return Expr::func(FuncKind::Cos, std::move(e)); }
Expr tan(Expr e) { return Expr::func(FuncKind::Tan, std::move(e)); }
Expr exp(Expr e) { return Expr::func(FuncKind::Exp, std::move(e)); }
Expr ln(Expr e) { return Expr::func(FuncKind::Ln, std::move(e)); }
Expr sqrt(Expr e) { return Expr::func(FuncKind::Sqrt, std::move(e)); }
Expr abs(Expr e) { return Expr::func(FuncKind::Abs, std::move(e)); }

Expr operator+(Expr a, Expr b) { return Expr::add(std::move(a), std::move(b)); }
// There is no node kind for differences, so the walks need no case for them; x - y prints as (x +
// (-y)).
Expr operator-(Expr a, Expr b) { return Expr::add(std::move(a), Expr::neg(std::move(b))); }
Expr operator*(Expr a, Expr b) { return Expr::mul(std::move(a), std::move(b)); }
Expr operator/(Expr a, Expr b) {
  // A zero divisor is accepted here and is noticed only when the power is evaluated.
  return Expr::mul(std::move(a), Expr::pow(std::move(b), Expr::constant(-1.0)));
}
Expr operator-(Expr a) { return Expr::neg(std::move(a)); }

}  // namespace ondrel_sym::expr
