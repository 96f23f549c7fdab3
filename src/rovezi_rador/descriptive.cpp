#include "rovezi_rador/descriptive.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/internal/order.hpp"
#include "rovezi_rador/internal/sums.hpp"

namespace rovezi_rador::descriptive {

using internal::as_f64;
using internal::ordered_sum;
using internal::squared_deviations;

namespace {

// Order statistics of data holding NaN are NaN, as the sums are: a NaN has no
// place in the order, so no value can stand for the middle of the data.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The accumulated third and fourth powers of the standardised values
// z = (x - m) / s, two independent chains of one pass.
struct Powers {
  double cubes = -0.0;
  double fourths = -0.0;
};

template <bool Cubes, bool Fourths>
Powers standardised_powers(std::span<const double> values, double m, double s) {
  Powers p;
  base::in_runs(values.size(), internal::kCancelBlock, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      const double z = (values[i] - m) / s;
      const double z2 = z * z;
      if constexpr (Cubes) p.cubes += z2 * z;
      if constexpr (Fourths) p.fourths += z2 * z2;
    }
  });
  return p;
}

double mean_of(std::span<const double> values) { return ordered_sum(values) / as_f64(values.size()); }

// The squared deviations about the mean m; 0 for equal values, whose mean's
// rounding would otherwise leave a sliver of spread.
double spread_about(std::span<const double> values, double m) {
  const double squares = squared_deviations(values, m);
  return internal::spread_is_rounding(values, m, squares) ? 0.0 : squares;
}

double variance_of(std::span<const double> values, std::size_t ddof) {
  const double m = mean_of(values);
  return spread_about(values, m) / as_f64(values.size() - ddof);
}

// The variance formed in the unit of the data's largest finite magnitude, as a
// mantissa in units of 2^2e: the squares of data near 1e300 or 1e-300 would
// leave the double range, those of the data divided by 2^e do not.
internal::Scaled variance_in_unit(std::span<const double> values, std::size_t ddof) {
  // The largest magnitude comes with the sum for the mean, so that data taken
  // as they are cost no extra pass.
  const internal::SumAndLargest first = internal::ordered_sum_and_largest(values);
  const int e = internal::unit_exponent(first.largest);
  if (e == 0) {
    const double m = first.sum / as_f64(values.size());
    return {spread_about(values, m) / as_f64(values.size() - ddof), 0};
  }
  const internal::InUnit unit(values, e);
  return {variance_of(unit.values, ddof), 2 * e};
}

double std_dev_of(const internal::Scaled& variance) {
  return std::ldexp(std::sqrt(variance.m), variance.e / 2);
}

// A spread formed in units of 2^e, brought back; a finite one that the double
// range cannot hold is refused rather than returned as an infinity.
double brought_back(double unit, int e, const char* what) {
  const double v = std::ldexp(unit, e);
  if (std::isfinite(unit) && !std::isfinite(v))
    throw StatsError::refused(std::string("describe: ") + what + " lies beyond the double range");
  return v;
}

void require_values(std::size_t need, std::size_t got) {
  if (got < need) throw StatsError::insufficient_data(need, got);
}

void require_more_than_ddof(std::size_t n, std::size_t ddof) {
  // The largest ddof would need one more value than a size can count; the
  // error then names the largest size.
  if (ddof >= n)
    throw StatsError::insufficient_data(ddof == std::numeric_limits<std::size_t>::max() ? ddof : ddof + 1, n);
}

// The sample standard deviation for skewness and kurtosis, or 0 when the
// variance is exactly 0 (equal values among them).
double moment_scale(std::span<const double> values, double m) {
  const double s2 = spread_about(values, m) / as_f64(values.size() - 1);
  return s2 == 0.0 ? 0.0 : std::sqrt(s2);
}

// Where quantile q falls among n >= 2 sorted values.
struct QuantilePosition {
  std::size_t lo;
  std::size_t hi;
  double frac;
};

QuantilePosition quantile_position(std::size_t n, double q) {
  const double pos = q * as_f64(n - 1);
  const double fl = std::floor(pos);
  const double ce = std::ceil(pos);
  const std::size_t last = n - 1;
  // pos lies in [0, n - 1] unless q is NaN; a NaN position reads the ends
  // and the NaN fraction makes the result NaN.
  QuantilePosition p;
  p.lo = std::isnan(fl) ? 0 : std::min(static_cast<std::size_t>(fl), last);
  p.hi = std::isnan(ce) ? last : std::min(static_cast<std::size_t>(ce), last);
  p.frac = pos - fl;
  return p;
}

// The mean of the two middle values; halved first only where their sum
// overflows, as halving a subnormal would round.
double midpoint(double a, double b) {
  const double s = a + b;
  return std::isinf(s) && std::isfinite(a) && std::isfinite(b) ? a * 0.5 + b * 0.5 : s * 0.5;
}

double interpolate(const QuantilePosition& p, double v_lo, double v_hi) {
  return p.frac * v_hi + (1.0 - p.frac) * v_lo;
}

}  // namespace

double mean(std::span<const double> values) {
  if (values.empty()) throw StatsError::empty_input();
  const double m = mean_of(values);
  if (std::isfinite(m)) return m;
  // A sum of finite values near the top of the range can overflow where
  // their mean does not: it is formed again in the unit of the largest.
  const internal::InUnit unit = internal::in_own_unit(values);
  return std::ldexp(mean_of(unit.values), unit.e);
}

double variance_ddof(std::span<const double> values, std::size_t ddof) {
  require_more_than_ddof(values.size(), ddof);
  const internal::Scaled v = variance_in_unit(values, ddof);
  return std::ldexp(v.m, v.e);
}

double std_dev_ddof(std::span<const double> values, std::size_t ddof) {
  // The root taken in the data's unit: it is representable wherever the data
  // are, even where the variance is not.
  require_more_than_ddof(values.size(), ddof);
  return std_dev_of(variance_in_unit(values, ddof));
}

double variance(std::span<const double> values) {
  require_values(2, values.size());
  const internal::Scaled v = variance_in_unit(values, 1);
  return std::ldexp(v.m, v.e);
}

double std_dev(std::span<const double> values) {
  require_values(2, values.size());
  return std_dev_of(variance_in_unit(values, 1));
}

double skewness(std::span<const double> given) {
  require_values(3, given.size());
  const internal::InUnit unit = internal::in_own_unit(given);
  const std::span<const double> values = unit.values;
  const double m = mean_of(values);
  const double s = moment_scale(values, m);
  if (s == 0.0) return 0.0;
  return standardised_powers<true, false>(values, m, s).cubes / as_f64(values.size());
}

double kurtosis(std::span<const double> given) {
  require_values(4, given.size());
  const internal::InUnit unit = internal::in_own_unit(given);
  const std::span<const double> values = unit.values;
  const double m = mean_of(values);
  const double s = moment_scale(values, m);
  if (s == 0.0) return 0.0;
  return standardised_powers<false, true>(values, m, s).fourths / as_f64(values.size()) + (-3.0);
}

double median(std::span<const double> values) {
  const std::size_t n = values.size();
  if (n == 0) throw StatsError::empty_input();
  if (n == 1) return values[0];
  if (internal::has_nan(values)) return kNaN;
  if (n % 2 == 1) {
    const std::array<std::size_t, 1> at{n / 2};
    std::array<double, 1> v{};
    internal::order_statistics(values, at, v);
    return v[0];
  }
  const std::array<std::size_t, 2> at{n / 2 - 1, n / 2};
  std::array<double, 2> v{};
  internal::order_statistics(values, at, v);
  return midpoint(v[0], v[1]);
}

double quantile(std::span<const double> values, double q) {
  const std::size_t n = values.size();
  if (n == 0) throw StatsError::empty_input();
  if (!(q >= 0.0 && q <= 1.0)) throw StatsError::invalid_parameter("q", "must be in [0, 1]");
  if (n == 1) return values[0];
  if (internal::has_nan(values)) return kNaN;
  const QuantilePosition p = quantile_position(n, q);
  const std::array<std::size_t, 2> at{p.lo, p.hi};
  std::array<double, 2> v{};
  internal::order_statistics(values, at, v);
  return interpolate(p, v[0], v[1]);
}

Summary describe(std::span<const double> values) {
  const std::size_t n = values.size();
  if (n == 0) throw StatsError::empty_input();
  Summary s{};
  s.count = n;
  // The mean and the spread in the unit of the largest magnitude, brought back.
  const internal::InUnit held = internal::in_own_unit(values);
  const int e = held.e;
  const std::span<const double> unit = held.values;
  const double mean = ordered_sum(unit) / as_f64(n);
  s.mean = std::ldexp(mean, e);
  s.std = n == 1 ? 0.0 : brought_back(std::sqrt(variance_of(unit, 1)), e, "the standard deviation");
  // skewness and kurtosis share the mean and scale; each keeps its own chain.
  s.skewness = 0.0;
  s.kurtosis = 0.0;
  if (n >= 3) {
    const double scale = moment_scale(unit, mean);
    if (scale != 0.0) {
      const Powers p = n >= 4 ? standardised_powers<true, true>(unit, mean, scale)
                              : standardised_powers<true, false>(unit, mean, scale);
      s.skewness = p.cubes / as_f64(n);
      if (n >= 4) s.kurtosis = p.fourths / as_f64(n) + (-3.0);
    }
  }
  if (n == 1) {
    s.min = s.q25 = s.median = s.q75 = s.max = values[0];
    return s;
  }
  if (internal::has_nan(values)) {
    s.min = s.q25 = s.median = s.q75 = s.max = kNaN;
    return s;
  }
  // One sorted order serves the extremes and the three quantiles.
  const QuantilePosition p25 = quantile_position(n, 0.25);
  const QuantilePosition p75 = quantile_position(n, 0.75);
  const std::array<std::size_t, 8> at{0,      n - 1,  p25.lo, p25.hi,
                                      p75.lo, p75.hi, (n - 1) / 2, n / 2};
  std::array<double, 8> v{};
  internal::order_statistics(values, at, v);
  s.min = v[0];
  s.max = v[1];
  s.q25 = interpolate(p25, v[2], v[3]);
  s.q75 = interpolate(p75, v[4], v[5]);
  s.median = n % 2 == 1 ? v[7] : midpoint(v[6], v[7]);
  return s;
}

}  // namespace rovezi_rador::descriptive
