#include "ondrel_sym/integrate.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "ondrel_sym/diff.hpp"
#include "ondrel_sym/error.hpp"
#include "ondrel_sym/simplify.hpp"

namespace ondrel_sym::integrate {

using expr::FuncKind;
using expr::Kind;
using simplify::simplify;

namespace {

constexpr std::string_view kNoFunctionRule = "cannot integrate this function";
constexpr std::string_view kNoLinearArgumentRule = "cannot integrate this function with linear argument";
constexpr std::string_view kNoFunctionExpressionRule = "cannot integrate this function expression";
constexpr std::string_view kNoProductRule = "cannot integrate this product";
constexpr std::string_view kNoPowerRule = "cannot integrate this power expression";
constexpr std::string_view kLowerBound = "could not evaluate antiderivative at lower bound";
constexpr std::string_view kUpperBound = "could not evaluate antiderivative at upper bound";

// Integration by parts nested this deep is refused as too deep. A product of
// two polynomial factors integrates by parts into another such product with
// the degrees moved from one factor to the other, without end; a genuine chain
// (x^n times exp(x)) nests once per degree.
constexpr int kMaxPartsDepth = 256;

Expr num(double v) { return Expr::constant(v); }

[[noreturn]] void fail(std::string_view message) { throw SymError::unsupported_operation(message); }

bool is_var(const Expr& e, std::string_view var) { return e.kind() == Kind::Var && e.name() == var; }

// The rule table over one variable; the new Var leaves share one node.
class Integrator {
 public:
  explicit Integrator(std::string_view var) : var_(var), x_(Expr::variable(std::string(var))) {}

  Expr inner(const Expr& e);
  std::optional<Expr> by_parts(const Expr& u, const Expr& dv);

 private:
  std::optional<Expr> by_parts_nested(const Expr& u, const Expr& dv);
  Expr product(const Expr& e);
  Expr power(const Expr& e);
  Expr function(const Expr& e);
  // A linear argument of slope 0 holds the variable without depending on it:
  // the whole expression is a constant.
  Expr constant_times_var(const Expr& e) const { return Expr::mul(e, x_); }
  bool has_var(const Expr& e);

  std::string_view var_;
  Expr x_;
  int parts_depth_ = 0;
  // Whether the variable occurs under a node, for the nodes above kWalkedHeight:
  // the rule table asks it of every operand on its way down, which would walk
  // a deep tree once per level. Each entry holds its node, so that no node made
  // later during the call can reuse a remembered address.
  std::unordered_map<const void*, std::pair<Expr, bool>> has_var_;
};

constexpr std::uint32_t kWalkedHeight = 8;

bool Integrator::has_var(const Expr& e) {
  if (e.height() <= kWalkedHeight) return contains_var(e, var_);
  if (auto it = has_var_.find(e.identity()); it != has_var_.end()) return it->second.second;
  // The left (base) operand is asked first, and the right one only when needed.
  const bool found = has_var(e.left()) || (e.kind() != Kind::Neg && e.kind() != Kind::Func && has_var(e.right()));
  has_var_.emplace(e.identity(), std::pair{e, found});
  return found;
}

Expr Integrator::inner(const Expr& e) {
  if (!has_var(e)) return constant_times_var(e);
  switch (e.kind()) {
    case Kind::Var:
      return Expr::mul(num(0.5), Expr::pow(x_, num(2.0)));
    case Kind::Add: {
      Expr l = inner(e.left());
      return Expr::add(std::move(l), inner(e.right()));
    }
    case Kind::Mul:
      return product(e);
    case Kind::Pow:
      return power(e);
    case Kind::Neg:
      return Expr::neg(inner(e.left()));
    case Kind::Func:
      return function(e);
    case Kind::Const:
      break;  // holds no variable: handled above
  }
  return constant_times_var(e);
}

Expr Integrator::product(const Expr& e) {
  const Expr& l = e.left();
  const Expr& r = e.right();
  const bool in_left = has_var(l);
  const bool in_right = has_var(r);
  if (in_left && !in_right) return Expr::mul(r, inner(l));
  if (in_right && !in_left) return Expr::mul(l, inner(r));
  if (auto parts = by_parts(l, r)) return std::move(*parts);
  if (auto parts = by_parts(r, l)) return std::move(*parts);
  fail(kNoProductRule);
}

Expr Integrator::power(const Expr& e) {
  const Expr& b = e.left();
  const Expr& x = e.right();
  const bool in_base = has_var(b);
  const bool in_exponent = has_var(x);
  if (in_base && !in_exponent && x.is_const()) {
    const double v = x.value() + 1.0;
    const bool logarithm = std::fabs(v) < expr::kTolerance;
    if (is_var(b, var_)) {
      if (logarithm) return Expr::func(FuncKind::Ln, x_);
      return Expr::mul(num(1.0 / v), Expr::pow(x_, num(v)));
    }
    if (auto linear = as_linear(b, var_)) {
      const double s = linear->first;
      if (s == 0.0) return constant_times_var(e);
      if (logarithm) return Expr::mul(num(1.0 / s), Expr::func(FuncKind::Ln, b));
      return Expr::mul(num(1.0 / (s * v)), Expr::pow(b, num(v)));
    }
  }
  if (in_exponent && !in_base && is_var(x, var_) && b.is_const()) {
    const double t = b.value();
    if (t > 0.0 && std::fabs(t - 1.0) > expr::kTolerance) return Expr::mul(num(1.0 / std::log(t)), Expr::pow(b, x_));
  }
  fail(kNoPowerRule);
}

Expr Integrator::function(const Expr& e) {
  const Expr& a = e.left();
  if (is_var(a, var_)) {
    switch (e.func()) {
      case FuncKind::Sin: return Expr::neg(Expr::func(FuncKind::Cos, x_));
      case FuncKind::Cos: return Expr::func(FuncKind::Sin, x_);
      case FuncKind::Exp: return Expr::func(FuncKind::Exp, x_);
      case FuncKind::Ln: return Expr::add(Expr::mul(x_, Expr::func(FuncKind::Ln, x_)), Expr::neg(x_));
      default: fail(kNoFunctionRule);
    }
  }
  const auto linear = as_linear(a, var_);
  if (!linear) fail(kNoFunctionExpressionRule);
  const double s = linear->first;
  if (s == 0.0) return constant_times_var(e);
  Expr c = num(1.0 / s);
  switch (e.func()) {
    case FuncKind::Sin: return Expr::mul(std::move(c), Expr::neg(Expr::func(FuncKind::Cos, a)));
    case FuncKind::Cos: return Expr::mul(std::move(c), Expr::func(FuncKind::Sin, a));
    case FuncKind::Exp: return Expr::mul(std::move(c), Expr::func(FuncKind::Exp, a));
    default: fail(kNoLinearArgumentRule);
  }
}

std::optional<Expr> Integrator::by_parts(const Expr& u, const Expr& dv) {
  if (!is_polynomial_like(u, var_)) return std::nullopt;
  if (parts_depth_ >= kMaxPartsDepth) throw LimitError::too_deep();
  // A candidate whose nesting runs too deep gives no antiderivative by this
  // rule. Only the outermost level gives up on it: a level inside would try
  // the other order of its factors, and every level again, without end.
  if (parts_depth_ == 0) {
    try {
      return by_parts_nested(u, dv);
    } catch (const LimitError& e) {
      if (e.kind() != LimitError::Kind::TooDeep) throw;
      return std::nullopt;
    }
  }
  return by_parts_nested(u, dv);
}

std::optional<Expr> Integrator::by_parts_nested(const Expr& u, const Expr& dv) {
  struct Nested {
    int& depth;
    explicit Nested(int& d) : depth(++d) {}
    ~Nested() { --depth; }
  } nested(parts_depth_);
  std::optional<Expr> v;
  try {
    v = simplify(inner(dv));
  } catch (const SymError&) {
    return std::nullopt;
  }
  Expr du = simplify(diff::diff_raw(u, var_));
  Expr w = simplify(Expr::mul(*v, std::move(du)));
  std::optional<Expr> integral_w;
  try {
    integral_w = inner(w);
  } catch (const SymError&) {
    return std::nullopt;
  }
  return Expr::add(Expr::mul(u, std::move(*v)), Expr::neg(std::move(*integral_w)));
}

}  // namespace

bool contains_var(const Expr& e, std::string_view var) { return e.free_variables_contains(var); }

bool is_polynomial_like(const Expr& e, std::string_view var) {
  switch (e.kind()) {
    case Kind::Const:
    case Kind::Var:
      return true;
    case Kind::Add:
    case Kind::Mul:
      return is_polynomial_like(e.left(), var) && is_polynomial_like(e.right(), var);
    case Kind::Neg:
      return is_polynomial_like(e.left(), var);
    case Kind::Pow: {
      if (!is_var(e.left(), var) || !e.right().is_const()) return false;
      const double c = e.right().value();
      return c >= 0.0 && std::fabs(c - std::floor(c)) < expr::kTolerance;
    }
    case Kind::Func:
      return false;
  }
  return false;
}

std::optional<std::pair<double, double>> as_linear(const Expr& e, std::string_view var) {
  const Expr d = simplify(simplify(diff::diff_raw(e, var)));
  if (!d.is_const()) return std::nullopt;
  const Expr at_zero = simplify(e.substitute(var, Expr::constant(0.0)));
  try {
    return std::pair{d.value(), at_zero.eval(expr::Bindings{})};
  } catch (const SymError&) {
    return std::nullopt;
  }
}

Expr integrate_inner(const Expr& e, std::string_view var) { return Integrator(var).inner(e); }

std::optional<Expr> try_by_parts(const Expr& u, const Expr& dv, std::string_view var) {
  return Integrator(var).by_parts(u, dv);
}

Expr integrate(const Expr& e, std::string_view var) { return simplify(integrate_inner(simplify(e), var)); }

double definite_integral(const Expr& e, std::string_view var, double a, double b) {
  const Expr antiderivative = integrate(e, var);
  const Expr lower = simplify(antiderivative.substitute(var, Expr::constant(a)));
  const Expr upper = simplify(antiderivative.substitute(var, Expr::constant(b)));
  const expr::Bindings none;
  double at_lower, at_upper;
  try {
    at_lower = lower.eval(none);
  } catch (const SymError&) {
    fail(kLowerBound);
  }
  try {
    at_upper = upper.eval(none);
  } catch (const SymError&) {
    fail(kUpperBound);
  }
  return at_upper - at_lower;
}

}  // namespace ondrel_sym::integrate
