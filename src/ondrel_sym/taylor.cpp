#include "ondrel_sym/taylor.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "ondrel_sym/diff.hpp"
#include "ondrel_sym/error.hpp"
#include "ondrel_sym/simplify.hpp"

namespace ondrel_sym::taylor {

using simplify::simplify;

namespace {

constexpr std::string_view kOrderTooHigh = "Taylor expansion order must be <= 20";
constexpr std::string_view kNoValueAtCenter = "could not evaluate derivative at expansion point";

}  // namespace

Expr taylor(const Expr& e, std::string_view var, double center, std::uint64_t order) {
  if (order > kMaxOrder) throw SymError::invalid_expression(kOrderTooHigh);
  const Expr c = Expr::constant(center);
  const Expr x = Expr::variable(std::string(var));
  // Both zeros centre on the variable itself; NaN is a shift like any other.
  const Expr shift = center == 0.0 ? x : Expr::add(x, Expr::neg(c));
  const expr::Bindings none;

  Expr d = e;
  double factorial = 1.0;
  std::vector<Expr> terms;
  terms.reserve(order + 1);
  for (std::uint64_t i = 0; i <= order; ++i) {
    if (i > 0) factorial *= static_cast<double>(i);
    double value;
    try {
      // Simplifying first folds a quotient by zero at the centre into an
      // infinite constant instead of failing.
      value = simplify(d.substitute(var, c)).eval(none);
    } catch (const SymError&) {
      throw SymError::unsupported_operation(kNoValueAtCenter);
    }
    if (std::fabs(value) > expr::kTolerance) {
      Expr k = Expr::constant(value / factorial);
      if (i == 0) {
        terms.push_back(std::move(k));
      } else if (i == 1) {
        terms.push_back(Expr::mul(std::move(k), shift));
      } else {
        terms.push_back(Expr::mul(std::move(k), Expr::pow(shift, Expr::constant(static_cast<double>(i)))));
      }
    }
    if (i < order) d = simplify(diff::diff_raw(d, var));
  }
  if (terms.empty()) return Expr::constant(0.0);
  Expr sum = terms.front();
  for (std::size_t t = 1; t < terms.size(); ++t) sum = Expr::add(std::move(sum), std::move(terms[t]));
  return simplify(sum);
}

Expr maclaurin(const Expr& e, std::string_view var, std::uint64_t order) { return taylor(e, var, 0.0, order); }

}  // namespace ondrel_sym::taylor
