#include "rovezi_rador/confidence.hpp"

#include <algorithm>
#include <cmath>

#include "rovezi_rador/distributions/normal.hpp"
#include "rovezi_rador/distributions/student_t.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/internal/sums.hpp"

namespace rovezi_rador::confidence {

namespace {
void require_confidence(double c) {
  if (!(c > 0.0 && c < 1.0)) throw StatsError::invalid_parameter("confidence", "must be in (0, 1)");
}

// An end of the interval formed in units of 2^e, brought back; a finite end
// that the double range cannot hold is refused, not returned as an infinity.
double brought_back(double unit, int e) {
  const double v = std::ldexp(unit, e);
  if (std::isfinite(unit) && !std::isfinite(v))
    throw StatsError::refused("ci_mean: an end of the interval lies beyond the double range");
  return v;
}
}  // namespace

ConfidenceInterval ci_mean(std::span<const double> data, double confidence) {
  const std::size_t n = data.size();
  if (n < 2) throw StatsError::insufficient_data(2, n);
  require_confidence(confidence);
  const double fn = internal::as_f64(n);
  // The interval formed in the unit of the data's largest finite magnitude,
  // where the squares stay inside the double range, and brought back.
  const int e = internal::unit_exponent(internal::largest_magnitude(data));
  const internal::Spread spread = internal::spread_of(internal::InUnit(data, e).values);
  const double m = spread.centre.value();
  const double s = std::sqrt(spread.squares / (fn - 1.0));
  const double q = 1.0 - (1.0 - confidence) / 2.0;
  // The quantile's bracket widens past ±100 when needed (few values, high
  // confidence), so wide intervals are not cut short.
  const double t = std::isnan(q) ? q : distributions::student_t::StudentT(fn - 1.0).ppf(q);
  const double half = s / std::sqrt(fn) * t;
  return {brought_back(m - half, e), brought_back(m + half, e), std::ldexp(m, e), confidence};
}

ConfidenceInterval ci_proportion(std::uint64_t successes, std::uint64_t total, double confidence) {
  if (total == 0) throw StatsError::empty_input();
  if (successes > total) throw StatsError::invalid_parameter("successes", "cannot exceed total");
  require_confidence(confidence);
  const double q = 1.0 - (1.0 - confidence) / 2.0;
  const double z = distributions::normal::Normal(0.0, 1.0).ppf(q);
  const double t = static_cast<double>(total);
  const double p = static_cast<double>(successes) / t;
  const double half = z * std::sqrt(p * (1.0 - p) / t);
  return {std::max(p - half, 0.0), std::min(p + half, 1.0), p, confidence};
}

}  // namespace rovezi_rador::confidence
