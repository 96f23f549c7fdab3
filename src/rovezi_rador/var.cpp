#include "rovezi_rador/var.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/internal/centred_fit.hpp"
#include "rovezi_rador/regression.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace rovezi_rador::var {

namespace {

constexpr double kTiny = 1e-30;
constexpr double kBetaTolerance = 1e-14;
constexpr int kBetaRounds = 200;
constexpr double kLnPi = 1.1447298858494002;
constexpr double kHalfLnTwoPi = 0.9189385332046728;
constexpr double kSignificance = 0.05;

// Rows t = 0 .. T_eff-1 of the lagged regressors: y_j(p + t - 1 - l) for
// l = 0 .. p-1 and every series j except `skip` (none when skip >= k); the
// intercept is the fit's own.
std::vector<double> lagged_design(const std::vector<std::vector<double>>& y, std::size_t p, std::size_t t_eff,
                                  std::size_t skip, std::size_t w) {
  const std::size_t k = y.size();
  base::require_memory(base::bytes_for(base::bytes_for(t_eff, w), sizeof(double)),
                       "a lagged design of " + std::to_string(t_eff) + " rows x " + std::to_string(w) + " columns");
  // Appended row by row: a zero-filled design of gigabytes would first spend
  // seconds writing zeros, with no point to stop at.
  std::vector<double> x = voveve_zida::tensor::buffer::reserved<double>(t_eff * w);
  base::CancelCounter cancel;
  for (std::size_t t = 0; t < t_eff; ++t) {
    cancel.add(w);
    for (std::size_t l = 0; l < p; ++l)
      for (std::size_t j = 0; j < k; ++j)
        if (j != skip) x.push_back(y[j][p + t - 1 - l]);
  }
  return x;
}

// The checks the fit and the Granger test share: equal lengths and enough rows.
std::size_t usable_rows(const std::vector<std::vector<double>>& y, std::size_t p) {
  const std::size_t k = y.size(), t_len = y[0].size();
  for (const auto& s : y)
    if (s.size() != t_len) throw StatsError::length_mismatch(t_len, s.size());
  const std::size_t t_eff = t_len >= p ? t_len - p : 0;
  // The counts saturate instead of wrapping for huge orders.
  std::size_t kp = 0, rows_needed = 0, need = 0;
  if (__builtin_mul_overflow(k, p, &kp) || __builtin_add_overflow(kp, 2, &rows_needed))
    rows_needed = std::numeric_limits<std::size_t>::max();
  if (__builtin_add_overflow(rows_needed, p, &need)) need = std::numeric_limits<std::size_t>::max();
  if (t_eff < rows_needed) throw StatsError::insufficient_data(need, t_len);
  return t_eff;
}

}  // namespace

double ln_gamma(double x) {
  static constexpr double kCoef[9] = {0.9999999999998099,    676.5203681218851,     -1259.139216722403,
                                      771.3234287776531,     -176.6150291621406,    12.507343278686905,
                                      -0.13857109526572012,  9.984369578019572e-06, 1.5056327351493116e-07};
  if (x < 0.5) {
    const double s = std::fabs(std::sin(M_PI * x));
    if (s < kTiny) return std::numeric_limits<double>::infinity();
    return kLnPi - std::log(s) - ln_gamma(1.0 - x);
  }
  const double u = x - 1.0;
  const double t = u + 7.0 + 0.5;
  double series = kCoef[0];
  for (int i = 1; i < 9; ++i) series += kCoef[i] / (u + static_cast<double>(i));
  return (std::log(t) * (u + 0.5) + kHalfLnTwoPi - t) + std::log(series);
}

namespace {

double incomplete_beta_unswapped(double x, double a, double b) {
  const double front =
      std::exp(a * std::log(x) + b * std::log(1.0 - x) - (ln_gamma(a) + ln_gamma(b) - ln_gamma(a + b)));
  double c = 1.0;
  double d = 1.0 - (a + b) * x / (a + 1.0);
  if (std::fabs(d) < kTiny) d = kTiny;
  d = 1.0 / d;
  double h = d;
  for (int m = 1; m <= kBetaRounds; ++m) {
    const double md = m;
    double aa = md * (b - md) * x / ((a + 2 * md - 1) * (a + 2 * md));
    d = 1.0 + aa * d;
    c = 1.0 + aa / c;
    if (std::fabs(d) < kTiny) d = kTiny;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    h = h * (d * c);
    aa = -(a + md) * (a + b + md) * x / ((a + 2 * md) * (a + 2 * md + 1));
    d = 1.0 + aa * d;
    c = 1.0 + aa / c;
    if (std::fabs(d) < kTiny) d = kTiny;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    const double delta = d * c;
    h = h * delta;
    if (std::fabs(delta - 1.0) < kBetaTolerance) break;
  }
  return front * h / a;
}

}  // namespace

double regularized_incomplete_beta(double x, double a, double b) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  if (x > (a + 1.0) / (a + b + 2.0)) return 1.0 - incomplete_beta_unswapped(1.0 - x, b, a);
  return incomplete_beta_unswapped(x, a, b);
}

double f_distribution_sf(std::size_t d1, std::size_t d2, double x) {
  if (x <= 0.0) return 1.0;
  // An unrestricted fit without residuals gives F = +inf, whose tail is 0
  // (the ratio below would be inf / inf).
  if (x == std::numeric_limits<double>::infinity()) return 0.0;
  const double a = static_cast<double>(d1), b = static_cast<double>(d2);
  const double den = b + a * x;
  if (den == std::numeric_limits<double>::infinity()) return 0.0;
  // 1 - I_z(a/2, b/2) with z = a x / (b + a x). Above the mean of z it is the
  // fraction's own I_w(b/2, a/2) with w = b / (b + a x) formed directly:
  // 1 - (1 - I_w) and 1 - z would keep no digit of a tail below 1e-16.
  const double z = a * x / den, w = b / den;
  const double ha = a / 2.0, hb = b / 2.0;
  if (z > (ha + 1.0) / (ha + hb + 2.0)) return incomplete_beta_unswapped(w, hb, ha);
  return 1.0 - regularized_incomplete_beta(z, ha, hb);
}

VarModel::VarModel(std::size_t order) : order_(order) {
  if (order == 0) throw StatsError::invalid_parameter("p", "VAR order must be >= 1");
}

void VarModel::fit(const std::vector<std::vector<double>>& series) {
  const std::size_t k = series.size(), p = order_;
  if (k == 0) throw StatsError::invalid_parameter("data", "must contain at least one variable");
  // A NaN or an infinity would otherwise surface as a singular design.
  for (const std::vector<double>& s : series) regression::require_finite(s, "data");
  const std::size_t t_eff = usable_rows(series, p);
  const std::size_t w = k * p;

  const std::vector<double> x = lagged_design(series, p, t_eff, k, w);
  std::vector<double> y = voveve_zida::tensor::buffer::reserved<double>(t_eff * k);
  base::CancelCounter cancel;
  for (std::size_t t = 0; t < t_eff; ++t) {
    cancel.add(k);
    for (std::size_t j = 0; j < k; ++j) y.push_back(series[j][p + t]);
  }
  const internal::CentredFit fit = internal::centred_fit(x, w, y, k, t_eff);

  // Everything is computed into locals and committed only once every equation solved.
  std::vector<double> coefs(p * k * k);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t l = 0; l < p; ++l)
      for (std::size_t j = 0; j < k; ++j) coefs[(l * k + i) * k + j] = fit.slopes[(l * k + j) * k + i];
  std::vector<double> intercepts = fit.intercepts;
  std::vector<std::vector<double>> last(k);
  const std::size_t t_len = series[0].size();
  for (std::size_t j = 0; j < k; ++j) last[j].assign(series[j].begin() + (t_len - p), series[j].end());

  std::vector<std::vector<double>> kept = series;
  coefs_ = std::move(coefs);
  intercepts_ = std::move(intercepts);
  last_obs_ = std::move(last);
  data_ = std::move(kept);
  n_vars_ = k;
  fitted_ = true;
}

std::vector<std::vector<double>> VarModel::forecast(std::size_t steps) const {
  if (!fitted_) throw StatsError::invalid_parameter("model", "model must be fitted before forecasting");
  const std::size_t k = n_vars_, p = order_;
  std::vector<std::vector<double>> hist = last_obs_;
  for (auto& s : hist) s.reserve(p + steps);
  std::vector<double> next(k);
  base::CancelCounter cancel;
  for (std::size_t s = 0; s < steps; ++s) {
    cancel.add(k * k * p);
    const std::size_t len = p + s;
    for (std::size_t i = 0; i < k; ++i) {
      double v = intercepts_[i];
      for (std::size_t l = 0; l < p; ++l) {
        const double* a = coefs_.data() + (l * k + i) * k;
        for (std::size_t j = 0; j < k; ++j) v += a[j] * hist[j][len - 1 - l];
      }
      next[i] = v;
    }
    for (std::size_t j = 0; j < k; ++j) hist[j].push_back(next[j]);
  }
  for (auto& s : hist) s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(p));
  return hist;
}

GrangerResult VarModel::granger_test(std::size_t cause, std::size_t effect) const {
  if (!fitted_) throw StatsError::refused("model must be fitted before Granger test");
  const std::size_t k = n_vars_, p = order_;
  if (cause >= k || effect >= k) throw StatsError::invalid_parameter("cause/effect", "index out of range");
  if (data_.size() != k) throw StatsError::length_mismatch(k, data_.size());
  const std::size_t t_eff = usable_rows(data_, p);

  // Both residual sums come from fits on the same centred, scaled rows and
  // target, so that their difference keeps its digits whatever the series' level.
  std::vector<double> z(t_eff);
  for (std::size_t t = 0; t < t_eff; ++t) z[t] = data_[effect][p + t];
  const std::size_t w = k * p, m = (k - 1) * p;
  const double rss_u = internal::centred_fit(lagged_design(data_, p, t_eff, k, w), w, z, 1, t_eff).scaled_rss[0];
  const double rss_r = internal::centred_fit(lagged_design(data_, p, t_eff, cause, m), m, z, 1, t_eff).scaled_rss[0];

  const std::size_t df1 = p, df2 = t_eff - (k * p + 1);
  const double f = ((rss_r - rss_u) / static_cast<double>(df1)) / (rss_u / static_cast<double>(df2));
  // Only a fit that lost its digits makes the restricted residuals smaller.
  if (!(f >= 0.0)) throw StatsError::refused("Granger test: the F statistic is negative or undefined");
  const double pv = f_distribution_sf(df1, df2, f);
  return GrangerResult{f, pv, pv < kSignificance};
}

}  // namespace rovezi_rador::var
