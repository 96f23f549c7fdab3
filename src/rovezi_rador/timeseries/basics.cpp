#include "rovezi_rador/timeseries/basics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/internal/centred_fit.hpp"
#include "rovezi_rador/internal/sums.hpp"
#include "rovezi_rador/timeseries/internal/lagged.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace rovezi_rador::timeseries {

using rovezi_rador::internal::as_f64;
using rovezi_rador::internal::ordered_sum;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The ADF default lag bound 12 * (n / 100)^(1/4), floored; a value beyond
// the size range saturates and a negative or NaN one gives 0.
std::size_t default_adf_lags(std::size_t n) {
  const double l = std::floor(12.0 * std::pow(as_f64(n) / 100.0, 0.25));
  if (!(l > 0.0)) return 0;
  if (l >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(l);
}

// 2 * v, or the largest size when that does not fit.
std::size_t twice_saturating(std::size_t v) {
  return v > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max() : 2 * v;
}

}  // namespace

std::vector<double> difference(std::span<const double> data, std::size_t d) {
  std::vector<double> x(data.begin(), data.end());
  for (std::size_t pass = 0; pass < d && !x.empty(); ++pass) {
    base::check_cancel();
    for (std::size_t i = 0; i + 1 < x.size(); ++i) x[i] = x[i + 1] - x[i];
    x.pop_back();
  }
  return x;
}

std::vector<double> seasonal_difference(std::span<const double> data, std::size_t period, std::size_t d) {
  if (period == 0) return std::vector<double>(data.size(), 0.0);
  std::vector<double> x(data.begin(), data.end());
  for (std::size_t pass = 0; pass < d && !x.empty(); ++pass) {
    base::check_cancel();
    if (x.size() <= period) {
      x.clear();
      break;
    }
    const std::size_t len = x.size() - period;
    for (std::size_t i = 0; i < len; ++i) x[i] = x[i + period] - x[i];
    x.resize(len);
  }
  return x;
}

std::vector<double> acf(std::span<const double> given, std::size_t max_lag) {
  const std::size_t n = given.size();
  if (n < 2) throw StatsError::insufficient_data(2, n);
  // The autocorrelations do not depend on the unit of the data: in that of
  // their largest magnitude the lagged products stay inside the double range.
  const rovezi_rador::internal::InUnit unit = rovezi_rador::internal::in_own_unit(given);
  const std::span<const double> data = unit.values;
  const double m = ordered_sum(data) / as_f64(n);
  const std::size_t lags = std::min(max_lag, n - 1);
  const std::vector<double> centred =
      voveve_zida::tensor::buffer::generated<double>(n, [&](std::size_t t) { return data[t] - m; });
  // out[0] is the sum of squared deviations over the whole series, so r_0 = 1.
  std::vector<double> out = timeseries::internal::lagged_products(centred, lags);
  // Equal values have no spread, whatever the rounding of their mean: all zeros.
  const double c0 = out[0];
  if (c0 > 0.0 && !rovezi_rador::internal::spread_is_rounding(data, m, c0)) {
    for (double& r : out) r /= c0;
  } else {
    std::fill(out.begin(), out.end(), 0.0);
  }
  return out;
}

std::vector<double> pacf(std::span<const double> data, std::size_t max_lag) {
  const std::vector<double> r = acf(data, max_lag);
  const std::size_t k_len = r.size();
  std::vector<double> out(k_len, 0.0);
  out[0] = 1.0;
  if (k_len == 1) return out;
  out[1] = r[1];
  // Two rows of the Durbin-Levinson table: order k reads only order k - 1.
  std::vector<double> prev(k_len, 0.0), cur(k_len, 0.0);
  prev[1] = r[1];
  base::CancelCounter cancel;
  for (std::size_t k = 2; k < k_len; ++k) {
    cancel.add(k);
    double num_sum = 0.0, den_sum = 0.0;
    for (std::size_t j = 1; j < k; ++j) {
      num_sum += prev[j] * r[k - j];
      den_sum += prev[j] * r[j];
    }
    const double num = r[k] - num_sum;
    const double den = 1.0 - den_sum;
    if (std::abs(den) < kPivotTolerance) break;
    const double phi_kk = num / den;
    cur[k] = phi_kk;
    out[k] = phi_kk;
    for (std::size_t j = 1; j < k; ++j) cur[j] = prev[j] - phi_kk * prev[k - j];
    std::swap(prev, cur);
  }
  return out;
}

AdfResult adf_test(std::span<const double> y, std::optional<std::size_t> max_lags) {
  const std::size_t n = y.size();
  if (n < 10) throw StatsError::insufficient_data(10, n);
  const std::size_t bound = max_lags ? *max_lags : default_adf_lags(n);
  const std::size_t p = std::min(bound, n / 3);
  const std::size_t m = n - 1;
  std::vector<double> dy(m);
  for (std::size_t i = 0; i < m; ++i) dy[i] = y[i + 1] - y[i];
  const std::size_t nobs = m - p - 1;
  if (nobs < p + 3) throw StatsError::insufficient_data(2 * p + 5, n);

  // A missing or infinite value leaves the regression undefined: the
  // statistic is NaN, which rejects nothing. (The regression itself never
  // reads y_0, but a series with a hole is no series to test.)
  if (!std::all_of(y.begin(), y.end(), [](double v) { return std::isfinite(v); }))
    return AdfResult{kNaN, p, nobs, false};

  // Rows t = p + 1 .. m - 1: the lagged level y_t and the lagged differences
  // dy_{t-1} .. dy_{t-p}, with target dy_t; the constant is the fit's own.
  const std::size_t w = p + 1;
  base::require_memory(base::bytes_for(base::bytes_for(nobs, w), sizeof(double)),
                       "the ADF regression's design of " + std::to_string(nobs) + " rows x " + std::to_string(w) +
                           " columns");
  std::vector<double> x(nobs * w);
  base::CancelCounter cancel;
  for (std::size_t t = p + 1, row = 0; t < m; ++t, ++row) {
    cancel.add(w);
    double* xr = x.data() + row * w;
    xr[0] = y[t];
    for (std::size_t j = 1; j <= p; ++j) xr[j] = dy[t - j];
  }
  const rovezi_rador::internal::CentredFit fit =
      rovezi_rador::internal::centred_fit(x, w, std::span<const double>(dy).subspan(p + 1, nobs), 1, nobs);
  // t = gamma / se is free of units: both are taken in the fit's scaled units.
  const double gamma = fit.scaled_slopes[0];
  const double s2 = fit.scaled_rss[0] / as_f64(nobs - (p + 2));
  const double se = std::sqrt(s2 * fit.scaled_inverse_gram_diagonal[0]);
  // Only a fit without residual spread (relative to the differences' own) is
  // infinitely significant.
  if (std::isnan(gamma) || std::isnan(se)) throw StatsError::refused("ADF test: the statistic is undefined");
  const double statistic = se > kPivotTolerance ? gamma / se : -std::numeric_limits<double>::infinity();
  return AdfResult{statistic, p, nobs, statistic < kAdfCriticalValue};
}

SeasonalDecomposition seasonal_decompose(std::span<const double> x, std::size_t period) {
  const std::size_t n = x.size();
  if (period < 2) throw StatsError::invalid_parameter("period", "must be >= 2");
  const std::size_t need = twice_saturating(period);
  if (n < need) throw StatsError::insufficient_data(need, n);

  const std::size_t h = period / 2;
  SeasonalDecomposition out;
  // The plain centred means; an even period then averages neighbours in place,
  // from the end backwards, so that every read still sees a plain mean.
  out.trend.assign(n, kNaN);
  std::vector<double>& trend = out.trend;
  timeseries::internal::centred_means(x, h, std::span<double>(trend).subspan(h, n - 2 * h));
  if (period % 2 == 0) {
    for (std::size_t j = n - 2; j >= 1; --j) {
      if (!std::isnan(trend[j]) && !std::isnan(trend[j - 1])) trend[j] = (trend[j] + trend[j - 1]) * 0.5;
    }
  }

  std::vector<double> sums(period, -0.0);
  std::vector<std::size_t> counts(period, 0);
  for (std::size_t i = 0, phase = 0; i < n; ++i) {
    if (!std::isnan(trend[i])) {
      sums[phase] += x[i] - trend[i];
      ++counts[phase];
    }
    if (++phase == period) phase = 0;
  }
  std::vector<double> means(period, 0.0);
  for (std::size_t ph = 0; ph < period; ++ph) {
    if (counts[ph] > 0) means[ph] = sums[ph] / as_f64(counts[ph]);
  }
  const double centre = ordered_sum(means) / as_f64(period);
  for (double& v : means) v -= centre;

  out.seasonal.resize(n);
  out.residual.resize(n);
  for (std::size_t i = 0, phase = 0; i < n; ++i) {
    out.seasonal[i] = means[phase];
    out.residual[i] = std::isnan(trend[i]) ? kNaN : x[i] - trend[i] - means[phase];
    if (++phase == period) phase = 0;
  }
  return out;
}

std::vector<double> solve_linear_system(std::span<const double> a, std::span<const double> b, std::size_t n) {
  const std::size_t w = n + 1;
  std::vector<double> m(n * w);
  for (std::size_t i = 0; i < n; ++i) {
    std::copy_n(a.data() + i * n, n, m.data() + i * w);
    m[i * w + n] = b[i];
  }
  for (std::size_t k = 0; k < n; ++k) {
    base::check_cancel();
    std::size_t pivot = k;
    double best = std::abs(m[k * w + k]);
    for (std::size_t r = k + 1; r < n; ++r) {
      const double v = std::abs(m[r * w + k]);
      if (v > best) {
        best = v;
        pivot = r;
      }
    }
    if (best < kPivotTolerance) throw StatsError::singular_matrix();
    if (pivot != k) std::swap_ranges(m.begin() + pivot * w, m.begin() + (pivot + 1) * w, m.begin() + k * w);
    const double* prow = m.data() + k * w;
    for (std::size_t l = k + 1; l < n; ++l) {
      double* row = m.data() + l * w;
      const double f = row[k] / prow[k];
      for (std::size_t c = k; c < w; ++c) row[c] -= f * prow[c];
    }
  }
  std::vector<double> sol(n);
  for (std::size_t i = n; i-- > 0;) {
    const double* row = m.data() + i * w;
    double s = row[n];
    for (std::size_t j = i + 1; j < n; ++j) s -= row[j] * sol[j];
    sol[i] = s / row[i];
  }
  return sol;
}

}  // namespace rovezi_rador::timeseries
