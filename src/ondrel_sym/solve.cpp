#include "ondrel_sym/solve.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "ondrel_sym/diff.hpp"
#include "ondrel_sym/error.hpp"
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
  const double a = second * 0.5;
  if (std::fabs(a) < expr::kTolerance) throw SymError::solve_failure(kNoLeadingCoefficient);

  const double discriminant = ((-4.0 * a) * c) + b * b;
  if (discriminant < -expr::kTolerance) return {};
  if (std::fabs(discriminant) < expr::kTolerance) return {Expr::constant(-b / (a + a))};
  const double q = std::sqrt(discriminant);
  double roots[2] = {(q - b) / (a + a), (-b - q) / (a + a)};
  if (total_order_key(roots[1]) < total_order_key(roots[0])) std::swap(roots[0], roots[1]);
  return {Expr::constant(roots[0]), Expr::constant(roots[1])};
}

}  // namespace ondrel_sym::solve
