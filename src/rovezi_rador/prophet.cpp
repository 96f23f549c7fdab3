/*
 * Turns a time series into a penalised linear regression and evaluates the result at new times.
 * fit maps time to 0..1 between the first and last entries and y to -1..1, adds up the normal
 * equations row by row, solves them by Cholesky and stores the coefficients with the scaling.
 * predict rebuilds the same terms from those stored values and undoes the scaling, so it needs a
 * successful fit first. Both rely on one column order: slope, changepoint hinges, intercept,
 * yearly pairs, weekly pairs.
 */
#include "rovezi_rador/prophet.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "rovezi_rador/distributions/distribution.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/regression.hpp"

namespace rovezi_rador::prophet {

namespace {

constexpr double kYear = 365.25;
constexpr double kWeek = 7.0;
constexpr double kIdenticalTimes = 1e-15;
constexpr double kScaleFloor = 1e-15;
constexpr double kJitter = 1e-10;
constexpr double kTwoPi = 2.0 * M_PI;

// cos/sin pairs of harmonics 1 .. order of the raw time, written from `out`.
void fourier_terms(double t, std::size_t order, double period, double* out) {
  // Writes 2 * order values, cosine before sine, the order in which predict reads the
  // coefficients. Order 0 writes nothing.
  for (std::size_t o = 1; o <= order; ++o) {
    const double angle = ((static_cast<double>(o) * kTwoPi) * t) / period;
    *out++ = std::cos(angle);
    *out++ = std::sin(angle);
  }
}

// Solves A theta = b for a symmetric positive definite A (p x p, row-major)
// by its Cholesky factor; a pivot still <= 0 after a small jitter is singular.
std::vector<double> cholesky_solve(const std::vector<double>& a, const std::vector<double>& b, std::size_t p) {
  // Reads only the lower triangle of a, so fit has to mirror its upper triangle before the call.
  std::vector<double> l(p * p, 0.0);
  for (std::size_t j = 0; j < p; ++j) {
    base::check_cancel();
    double d = a[j * p + j];
    for (std::size_t m = 0; m < j; ++m) d -= l[j * p + m] * l[j * p + m];
    if (d <= 0.0) {
      d += kJitter;
      if (d <= 0.0) throw StatsError::singular_matrix();
    }
    const double ljj = std::sqrt(d);
    l[j * p + j] = ljj;
    for (std::size_t r = j + 1; r < p; ++r) {
      double s = a[r * p + j];
      for (std::size_t m = 0; m < j; ++m) s -= l[r * p + m] * l[j * p + m];
      l[r * p + j] = s / ljj;
    }
  }
  // With A = L L^T, the first loop solves L z = b downwards and the second L^T theta = z upwards.
  std::vector<double> z(p), theta(p);
  for (std::size_t j = 0; j < p; ++j) {
    double s = b[j];
    for (std::size_t m = 0; m < j; ++m) s -= l[j * p + m] * z[m];
    z[j] = s / l[j * p + j];
  }
  for (std::size_t j = p; j-- > 0;) {
    double s = z[j];
    for (std::size_t m = j + 1; m < p; ++m) s -= l[m * p + j] * theta[m];
    theta[j] = s / l[j * p + j];
  }
  return theta;
}

}  // namespace

// A NaN scale makes every coefficient NaN; an infinite one is no scale at all.
Prophet::Prophet(const Settings& s) : settings_(s) {
  distributions::require_finite(s.changepoint_prior_scale, "changepoint_prior_scale");
  distributions::require_finite(s.seasonality_prior_scale, "seasonality_prior_scale");
}

void Prophet::fit(std::span<const double> t, std::span<const double> y) {
  const std::size_t n = t.size();
  if (n == 0) throw StatsError::empty_input();
  if (y.size() != n) throw StatsError::length_mismatch(n, y.size());
  regression::require_finite(t, "t");
  regression::require_finite(y, "y");
  if (n == 1) throw StatsError::insufficient_data(2, 1);

  // Everything goes into `f` and is committed only when the solve succeeds.
  Fitted f;
  // The first and last entries set the scale, so scaled time is 0 at t[0] and 1 at t[n - 1]. The
  // times between are not checked for order.
  f.t_start = t[0];
  f.t_scale = t[n - 1] - t[0];
  if (std::fabs(f.t_scale) < kIdenticalTimes) throw StatsError::invalid_parameter("t", "all time values are identical");

  double ysum = 0.0;
  for (double v : y) ysum += v;
  f.y_mean = ysum / static_cast<double>(n);
  // The largest distance from the mean becomes the unit: y of 10, 20, 30 has mean 20 and scale 10,
  // giving -1, 0, 1. Starting from the floor keeps the divisor above zero when y is constant.
  f.y_scale = kScaleFloor;
  for (double v : y) f.y_scale = std::max(f.y_scale, std::fabs(v - f.y_mean));

  // Short series get fewer changepoints than the setting asks for, at most n - 1. They divide the
  // range evenly and leave out both ends: three with a range of 0.8 fall at 0.2, 0.4 and 0.6 in
  // scaled time.
  const std::size_t c = std::min(settings_.n_changepoints, n - 1);
  f.changepoints.resize(c);
  for (std::size_t l = 1; l <= c; ++l)
    f.changepoints[l - 1] = (static_cast<double>(l) / static_cast<double>(c + 1)) * settings_.changepoint_range;

  // A seasonality that is switched off has order 0, so it adds no columns and the later offsets
  // still hold.
  const std::size_t yo = settings_.yearly_seasonality ? settings_.yearly_order : 0;
  const std::size_t wo = settings_.weekly_seasonality ? settings_.weekly_order : 0;
  f.n_yearly_terms = 2 * yo;
  f.n_weekly_terms = 2 * wo;
  // The extra 2 are the slope and the intercept. The default settings with at least 26
  // observations give 25 + 20 + 6 + 2 = 53.
  const std::size_t p = c + f.n_yearly_terms + f.n_weekly_terms + 2;

  // X^T X, its Cholesky factor, and the vectors of the solve.
  base::require_memory(base::bytes_plus(base::bytes_for(base::bytes_for(p, p), 2 * sizeof(double)),
                                        base::bytes_for(p, 4 * sizeof(double))),
                       "the normal equations of " + std::to_string(p) + " regressors");
  // X^T X and X^T ys accumulated row by row (upper triangle), the row built on the fly.
  std::vector<double> a(p * p, 0.0), b(p, 0.0), row(p);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(p * p / 2 + p);
    const double ts = (t[i] - f.t_start) / f.t_scale;
    const double ys = (y[i] - f.y_mean) / f.y_scale;
    row[0] = ts;
    // A hinge is zero up to its changepoint and then grows with time, so its coefficient is a
    // change of slope from there on. A changepoint at 0.4 gives 0.3 when ts is 0.7.
    for (std::size_t l = 0; l < c; ++l) row[1 + l] = f.changepoints[l] < ts ? ts - f.changepoints[l] : 0.0;
    row[c + 1] = 1.0;
    fourier_terms(t[i], yo, kYear, row.data() + c + 2);
    fourier_terms(t[i], wo, kWeek, row.data() + c + 2 + 2 * yo);
    for (std::size_t r = 0; r < p; ++r) {
      const double xr = row[r];
      double* ar = a.data() + r * p;
      for (std::size_t s = r; s < p; ++s) ar[s] += xr * row[s];
      b[r] += xr * ys;
    }
  }
  for (std::size_t r = 0; r < p; ++r)
    for (std::size_t s = 0; s < r; ++s) a[r * p + s] = a[s * p + r];
  // A smaller prior scale means a stronger pull to zero: the defaults 0.05 and 10 add 400 and 0.01
  // to the diagonal. Slope and intercept get no penalty. The penalties also allow more regressors
  // than observations, where plain least squares would be singular.
  const double cp_pen = 1.0 / (settings_.changepoint_prior_scale * settings_.changepoint_prior_scale);
  const double se_pen = 1.0 / (settings_.seasonality_prior_scale * settings_.seasonality_prior_scale);
  for (std::size_t l = 0; l < c; ++l) a[(1 + l) * p + (1 + l)] += cp_pen;
  for (std::size_t r = c + 2; r < p; ++r) a[r * p + r] += se_pen;

  const std::vector<double> theta = cholesky_solve(a, b, p);
  // Unpacks theta in the column order of row; predict depends on these same positions.
  f.k = theta[0];
  f.deltas.assign(theta.begin() + 1, theta.begin() + 1 + static_cast<std::ptrdiff_t>(c));
  f.m = theta[c + 1];
  f.seasonal_coefs.assign(theta.begin() + static_cast<std::ptrdiff_t>(c + 2), theta.end());
  // Reached only after the solve, so an exception above leaves an earlier fit usable. fitted_ is
  // set once the parameters are in place.
  params_ = std::move(f);
  fitted_ = true;
}

Forecast Prophet::predict(std::span<const double> t_future) const {
  if (!fitted_) throw StatsError::invalid_parameter("model", "model has not been fitted; call fit() first");
  const Fitted& f = params_;
  const std::size_t n = t_future.size();
  Forecast out;
  out.yhat.resize(n);
  out.trend.resize(n);
  out.seasonality.resize(n);
  // The orders come from the fit rather than from the settings, so they match the number of stored
  // coefficients.
  const std::size_t yo = f.n_yearly_terms / 2, wo = f.n_weekly_terms / 2;
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(f.changepoints.size() + yo + wo);
    const double t = t_future[i];
    // Uses the scaling of the fit, so a time past the last fitted one gives ts above 1 and the
    // trend goes on with its final slope.
    const double ts = (t - f.t_start) / f.t_scale;
    double trend = f.k * ts + f.m;
    for (std::size_t l = 0; l < f.changepoints.size(); ++l)
      if (f.changepoints[l] < ts) trend = trend + (ts - f.changepoints[l]) * f.deltas[l];
    double seasonal = 0.0;
    // The pointer moves on by one cosine and sine pair per harmonic. The weekly loop starts where
    // the yearly one leaves it, so the two loops must stay in this order.
    const double* coef = f.seasonal_coefs.data();
    for (std::size_t o = 1; o <= yo; ++o, coef += 2) {
      // The angle is formed from unscaled time exactly as in fourier_terms; a different time base
      // here would shift the phase against the fitted coefficients.
      const double angle = ((static_cast<double>(o) * kTwoPi) * t) / kYear;
      seasonal = (std::sin(angle) * coef[1] + seasonal) + std::cos(angle) * coef[0];
    }
    for (std::size_t o = 1; o <= wo; ++o, coef += 2) {
      const double angle = ((static_cast<double>(o) * kTwoPi) * t) / kWeek;
      seasonal = (std::sin(angle) * coef[1] + seasonal) + std::cos(angle) * coef[0];
    }
    // The mean is added to the trend alone, so trend and seasonality sum to yhat without counting
    // it twice.
    const double trend_out = trend * f.y_scale + f.y_mean;
    const double seasonal_out = seasonal * f.y_scale;
    out.trend[i] = trend_out;
    out.seasonality[i] = seasonal_out;
    out.yhat[i] = trend_out + seasonal_out;
  }
  return out;
}

}  // namespace rovezi_rador::prophet
