#include "ondrel_sym/solve.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "ondrel_sym/diff.hpp"
#include "ondrel_sym/error.hpp"
#include "ondrel_sym/polynomial.hpp"
#include "ondrel_sym/simplify.hpp"

namespace ondrel_sym::solve {

using simplify::simplify;

namespace {

constexpr std::string_view kNotLinear = "expression is not linear in the variable";
constexpr std::string_view kNotQuadratic = "expression is not quadratic in the variable";
constexpr std::string_view kNoCoefficientA = "could not evaluate quadratic coefficient a";
constexpr std::string_view kNoCoefficientB = "could not evaluate quadratic coefficient b";
constexpr std::string_view kNoCoefficientC = "could not evaluate quadratic coefficient c";
constexpr std::string_view kNoLeadingCoefficient = "leading coefficient is zero; not a quadratic";

Expr at_zero(const Expr& e, std::string_view var) { return simplify(e.substitute(var, Expr::constant(0.0))); }

// The value of a coefficient expression; its own error gives way to `message`.
double coefficient(const Expr& e, std::string_view message) {
  try {
    return e.eval(expr::Bindings{});
  } catch (const SymError&) {
    throw SymError::solve_failure(message);
  }
}

// A key whose unsigned order is the IEEE total order: -NaN < -inf < ... < -0 <
// +0 < ... < +inf < +NaN.
std::uint64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Whether |v| is below 2^-52 times the largest power of two at or below the
// finite size > 0: a test that a power-of-two factor on both leaves as it
// was, and that is the absolute |v| < 2^-52 for sizes in [1, 2).
bool below_rounding(double v, double size) {
  return size > 0.0 && std::ldexp(std::fabs(v), 52) < std::ldexp(1.0, std::ilogb(size));
}

// The second derivative is 2a, which overflows for |a| above half the
// largest double: a is then read from the expression in u = 2x, whose
// second derivative in u is a / 2. `fallback` (the overflowed value) stays
// when that one cannot be evaluated or overflows too.
double leading_from_half_scale(const Expr& s, std::string_view var, double fallback) {
  const std::string u = std::string(var);
  const Expr scaled = simplify(s.substitute(var, Expr::mul(Expr::constant(0.5), Expr::variable(u))));
  const Expr second = simplify(diff::diff_raw(simplify(diff::diff_raw(scaled, u)), u));
  if (second.free_variables_contains(u)) return fallback;
  try {
    const double half = second.eval(expr::Bindings{});
    return std::isfinite(half) ? half * 2.0 : fallback;
  } catch (const SymError&) {
    return fallback;
  }
}

// Infinite or NaN coefficients: the plain formula, which lets them
// propagate into the roots.
std::vector<Expr> unscaled_roots(double a, double b, double c) {
  if (a == 0.0) throw SymError::solve_failure(kNoLeadingCoefficient);
  const double discriminant = ((-4.0 * a) * c) + b * b;
  if (discriminant < -expr::kTolerance) return {};
  if (std::fabs(discriminant) < expr::kTolerance) return {Expr::constant(-b / (a + a))};
  const double q = std::sqrt(discriminant);
  double roots[2] = {(q - b) / (a + a), (-b - q) / (a + a)};
  if (total_order_key(roots[1]) < total_order_key(roots[0])) std::swap(roots[0], roots[1]);
  return {Expr::constant(roots[0]), Expr::constant(roots[1])};
}

}  // namespace

Expr solve_linear(const Expr& e, std::string_view var) {
  const Expr s = simplify(e);
  Expr a = simplify(diff::diff_raw(s, var));
  if (a.free_variables_contains(var)) throw SymError::solve_failure(kNotLinear);
  Expr b = at_zero(s, var);
  return simplify(Expr::mul(Expr::neg(std::move(b)), Expr::pow(std::move(a), Expr::constant(-1.0))));
}

std::vector<Expr> solve_quadratic(const Expr& e, std::string_view var) {
  const Expr s = simplify(e);
  const Expr d1 = simplify(diff::diff_raw(s, var));
  const Expr d2 = simplify(diff::diff_raw(d1, var));
  if (d2.free_variables_contains(var)) throw SymError::solve_failure(kNotQuadratic);
  const Expr constant_part = at_zero(s, var);
  const Expr linear_part = at_zero(d1, var);
  const double second = coefficient(d2, kNoCoefficientA);
  const double b = coefficient(linear_part, kNoCoefficientB);
  const double c = coefficient(constant_part, kNoCoefficientC);
  double a = second * 0.5;
  if (std::isinf(second)) a = leading_from_half_scale(s, var, a);
  if (!(std::isfinite(a) && std::isfinite(b) && std::isfinite(c))) return unscaled_roots(a, b, c);
  // Any nonzero leading coefficient makes a quadratic, however small beside
  // the others: the roots below keep their digits at every scale.
  if (a == 0.0) throw SymError::solve_failure(kNoLeadingCoefficient);

  // D is zero within the rounding of b^2 and 4ac, the terms it is the
  // difference of; a negative D beyond it leaves no real root. Both are
  // judged on a common power of two, so that neither term overflows nor
  // underflows, whatever the coefficients' sizes.
  if (b == 0.0 && c == 0.0) return {Expr::constant(-b / (a + a))};
  if (b != 0.0 && c != 0.0) {
    const polynomial::Discriminant d = polynomial::quadratic_discriminant(a, b, c);
    if (d.value == 0.0 || below_rounding(d.value, d.larger)) return {Expr::constant(polynomial::double_root(a, b))};
    if (d.value < 0.0) return {};
  }
  // D = b^2 > 0 when c = 0; D = −4ac of either sign when b = 0.
  std::vector<double> roots = Polynomial({c, b, a}).roots();
  std::sort(roots.begin(), roots.end(),
            [](double u, double v) { return total_order_key(u) < total_order_key(v); });
  std::vector<Expr> out;
  for (double r : roots) out.push_back(Expr::constant(r));
  return out;
}

}  // namespace ondrel_sym::solve
