/*
 * Evaluates the two-point distribution on 0 and 1 from one stored probability, range-checked at
 * construction so that the other methods can use it unchecked.
 */
#include "rovezi_rador/distributions/bernoulli.hpp"

#include <cmath>

#include "rovezi_rador/internal/discrete.hpp"

namespace rovezi_rador::distributions::bernoulli {

Bernoulli::Bernoulli(double p) : p_(p) {
  if (!(p >= 0.0 && p <= 1.0)) throw StatsError::invalid_parameter("p", "must be in [0, 1]");
}

double Bernoulli::pdf(double x) const noexcept {
  if (std::isnan(x)) return x;
  if (std::fabs(x) < internal::kIntegerTolerance) return 1.0 - p_;
  if (std::fabs(x - 1.0) < internal::kIntegerTolerance) return p_;
  return 0.0;
}

double Bernoulli::cdf(double x) const noexcept {
  // Comparisons with NaN are false, so without this return a NaN would fall through to 1.
  if (std::isnan(x)) return x;
  if (x < 0.0) return 0.0;
  if (x < 1.0) return 1.0 - p_;
  return 1.0;
}

double Bernoulli::ppf(double p) const {
  require_p_closed(p);
  if (std::isnan(p)) return p;
  // Equality goes to 0: with p_ = 0.25, p = 0.75 gives 0 and p = 0.76 gives 1.
  return p <= 1.0 - p_ ? 0.0 : 1.0;
}

}  // namespace rovezi_rador::distributions::bernoulli
