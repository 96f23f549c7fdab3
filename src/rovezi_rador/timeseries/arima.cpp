/*
 * Fits autoregressive moving-average models to a series by closed-form moment estimates and
 * forecasts from them. A fit differences the series, solves for the autoregressive coefficients,
 * derives the intercept, computes residuals, reads the moving-average coefficients off their
 * autocorrelations and then computes the residuals again with every term present. The seasonal
 * model first regresses exogenous columns out and adds terms at multiples of the period. Both
 * models share one prediction routine, which the residual pass and the forecast loop call. A
 * forecast needs a completed fit: it differences the stored history again, extends it and undoes
 * the differencing in reverse order.
 */
#include "rovezi_rador/timeseries/arima.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/cancel.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/internal/sums.hpp"
#include "rovezi_rador/regression.hpp"
#include "rovezi_rador/timeseries/basics.hpp"

namespace rovezi_rador::timeseries {

using rovezi_rador::internal::as_f64;
using rovezi_rador::internal::ordered_sum;

namespace {

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

// Orders come straight from callers; a need that does not fit a size is the
// largest size, which no series reaches.
std::size_t add_sat(std::size_t a, std::size_t b) { return a > kSizeMax - b ? kSizeMax : a + b; }
// The test on b keeps the division defined; a zero factor falls through to the plain product, 0.
std::size_t mul_sat(std::size_t a, std::size_t b) { return b != 0 && a > kSizeMax / b ? kSizeMax : a * b; }

StatsError unfitted() { return StatsError::invalid_parameter("model", "model must be fitted before forecasting"); }

double sum_of(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

// The autocorrelations at lags 1 .. q of a series (its lag-0 value dropped).
std::vector<double> lag_correlations(std::span<const double> e, std::size_t q) {
  // The caller keeps q below e.size(): acf cuts its lags to size - 1, and fewer than q
  // coefficients would come back. Residuals without spread give all zeros.
  std::vector<double> r = acf(e, q);
  r.erase(r.begin());
  return r;
}

// The coefficients at lags s, 2s, ..., count * s of the autocorrelations of e.
std::vector<double> seasonal_lag_correlations(std::span<const double> e, std::size_t count, std::size_t s) {
  // Needs e longer than count * s, or r ends before the last lag read. With s = 12 and count = 2
  // the entries taken are r[12] and r[24].
  const std::vector<double> r = acf(e, count * s);
  std::vector<double> out(count);
  for (std::size_t k = 0; k < count; ++k) out[k] = r[(k + 1) * s];
  return out;
}

// Replaces f by its running sums started at `start`.
void integrate(std::vector<double>& f, double start) {
  double acc = start;
  for (double& v : f) {
    acc += v;
    v = acc;
  }
}

// The one-step prediction of the differenced series at position t from its
// past values w and past residuals e; terms reaching before the start are left
// out.
struct Terms {
  // The four lists are references, so the vectors must outlive the Terms and must not be moved
  // from while it is in use; both fits move theirs into the model only after the last residual
  // pass.
  const std::vector<double>& phi;
  const std::vector<double>& seasonal_phi;
  const std::vector<double>& theta;
  const std::vector<double>& seasonal_theta;
  std::size_t s;
  double c;

  // The terms one prediction sums, for counting work between cancellation checks.
  std::size_t width() const noexcept {
    return 1 + phi.size() + seasonal_phi.size() + theta.size() + seasonal_theta.size();
  }

  // Reads only indices below t, so w and e need hold just t values and t may equal their size, as
  // it does in a forecast. With t = 2 and three phi coefficients, w[1] and w[0] are used and the
  // third term is dropped.
  double predict(const std::vector<double>& w, const std::vector<double>& e, std::size_t t) const {
    double y = c;
    for (std::size_t i = 0; i < phi.size() && i < t; ++i) y += phi[i] * w[t - 1 - i];
    for (std::size_t k = 0; k < seasonal_phi.size() && (k + 1) * s <= t; ++k) y += seasonal_phi[k] * w[t - (k + 1) * s];
    for (std::size_t j = 0; j < theta.size() && j < t; ++j) y += theta[j] * e[t - 1 - j];
    for (std::size_t k = 0; k < seasonal_theta.size() && (k + 1) * s <= t; ++k) {
      y += seasonal_theta[k] * e[t - (k + 1) * s];
    }
    return y;
  }
};

// e[t] = w[t] - prediction for t in [from, w.size()).
void fill_residuals(const Terms& terms, const std::vector<double>& w, std::vector<double>& e, std::size_t from) {
  base::CancelCounter cancel;
  // t must increase: the moving-average terms read residuals this same loop has just rewritten.
  for (std::size_t t = from; t < w.size(); ++t) {
    cancel.add(terms.width());
    e[t] = w[t] - terms.predict(w, e, t);
  }
}

// Extends x and e by `steps` predictions (future shocks 0) and gives them.
std::vector<double> extend(const Terms& terms, std::vector<double> x, std::vector<double> e, std::size_t steps) {
  std::vector<double> f;
  f.reserve(steps);
  x.reserve(x.size() + steps);
  e.reserve(e.size() + steps);
  base::CancelCounter cancel;
  for (std::size_t h = 0; h < steps; ++h) {
    cancel.add(terms.width());
    const double y = terms.predict(x, e, x.size());
    x.push_back(y);
    // Keeps e as long as x, since predict indexes both from the same t. With one theta of 0.5 and
    // a last residual of 2, the first step gains 1 and the second reads this 0.
    e.push_back(0.0);
    f.push_back(y);
  }
  return f;
}

const std::vector<double> kNone;

}  // namespace

// Grows the solution one order at a time. For r = 1, 0.5, 0.4 and k = 2: a[0] = 0.5 and v = 0.75,
// then num = 0.4 - 0.25 = 0.15, a[1] = 0.2, a[0] = 0.5 - 0.2 * 0.5 = 0.4 and v = 0.72. r[0] is
// never read and is taken to be 1.
std::vector<double> yule_walker(std::span<const double> r, std::size_t k) {
  std::vector<double> a(k, 0.0);
  a[0] = r[1];
  double v = 1.0 - r[1] * r[1];
  std::vector<double> prev;
  base::CancelCounter cancel;
  for (std::size_t m = 1; m < k; ++m) {
    cancel.add(m);
    double s = 0.0;
    for (std::size_t i = 0; i < m; ++i) s += a[i] * r[m - i];
    const double num = r[m + 1] - s;
    // Leaves the lower-order solution standing instead of dividing by almost nothing: r[1] = 1
    // gives v = 0 and the result 1, 0, 0, ...
    if (std::abs(v) < kPivotTolerance) break;
    // The update reads the old coefficients from both ends, so it needs a copy taken before a
    // changes.
    prev.assign(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(m));
    a[m] = num / v;
    for (std::size_t i = 0; i < m; ++i) a[i] = prev[i] - a[m] * prev[m - 1 - i];
    v = v * (1.0 - a[m] * a[m]);
  }
  return a;
}

// ---- Arima ----

Arima::Arima(std::size_t p, std::size_t d, std::size_t q) : p_(p), d_(d), q_(q) {
  if (p == 0 && q == 0) throw StatsError::invalid_parameter("p, q", "at least one of p or q must be > 0");
}

void Arima::fit(std::span<const double> data) {
  // A NaN or an infinity would reach every coefficient and forecast as NaN.
  regression::require_finite(data, "data");
  const std::size_t n = data.size();
  // After d differences at least p + q + 2 values remain, enough for lag p of w and, once p
  // residuals are skipped, lag q of the rest.
  const std::size_t need = add_sat(add_sat(add_sat(p_, d_), q_), 2);
  if (n < need) throw StatsError::insufficient_data(need, n);

  const std::vector<double> w = difference(data, d_);
  std::vector<double> phi;
  if (p_ > 0) phi = yule_walker(acf(w, p_), p_);
  // Makes the mean of w the fixed point of the recursion: with mean 10 and phi = 0.6, c = 4 and 4
  // + 0.6 * 10 = 10.
  const double c = ordered_sum(w) / as_f64(w.size()) * (1.0 - sum_of(phi));

  std::vector<double> e(w.size(), 0.0);
  const Terms ar_only{phi, kNone, kNone, kNone, 1, c};
  fill_residuals(ar_only, w, e, p_);
  std::vector<double> theta;
  if (q_ > 0) {
    // The first p residuals are placeholders of 0, not errors of a prediction, and would distort
    // the correlations.
    theta = lag_correlations(std::span<const double>(e).subspan(p_), q_);
    const Terms full{phi, kNone, theta, kNone, 1, c};
    // Earlier entries keep their values: with p = 1 and q = 3, e[0] stays 0 and e[1], e[2] stay
    // autoregressive-only residuals.
    fill_residuals(full, w, e, std::max(p_, q_));
  }

  history_.assign(data.begin(), data.end());
  ar_ = std::move(phi);
  ma_ = std::move(theta);
  intercept_ = c;
  residuals_ = std::move(e);
  fitted_ = true;
}

std::vector<double> Arima::forecast(std::size_t steps) const {
  if (!fitted_) throw unfitted();
  const Terms terms{ar_, kNone, ma_, kNone, 1, intercept_};
  std::vector<double> f = extend(terms, difference(history_, d_), residuals_, steps);
  if (steps > 0) {
    // Goes from the innermost difference outwards, each level starting at its last observed value.
    // For history 1, 3, 6 with d = 1, predicted differences 4, 5 become 10, 15.
    for (std::size_t k = d_; k-- > 0;) integrate(f, difference(history_, k).back());
  }
  return f;
}

// ---- Sarimax ----

Sarimax::Sarimax(std::size_t p, std::size_t d, std::size_t q, std::size_t seasonal_p, std::size_t seasonal_d,
                 std::size_t seasonal_q, std::size_t seasonal_period)
    : p_(p), d_(d), q_(q), sp_(seasonal_p), sd_(seasonal_d), sq_(seasonal_q), s_(seasonal_period) {
  if (p == 0 && q == 0 && seasonal_p == 0 && seasonal_q == 0) {
    throw StatsError::invalid_parameter("p, q, P, Q", "at least one of p, q, P, Q must be > 0");
  }
  // A zero period would turn every seasonal lag into 0, so predict would read index t itself,
  // which is not yet past.
  if (seasonal_period == 0) throw StatsError::invalid_parameter("m", "seasonal period m must be > 0");
}

std::vector<double> Sarimax::adjusted_history() const {
  std::vector<double> u = history_;
  if (!exog_history_) return u;
  for (std::size_t i = 0; i < u.size(); ++i) {
    double g = 0.0;
    for (std::size_t l = 0; l < exog_coeffs_.size(); ++l) g += exog_coeffs_[l] * (*exog_history_)[l][i];
    u[i] -= g;
  }
  return u;
}

void Sarimax::fit(std::span<const double> y, const std::optional<ExogColumns>& exog) {
  regression::require_finite(y, "data");
  const std::size_t n = y.size();
  const std::size_t seasonal_orders = add_sat(add_sat(sp_, sd_), sq_);
  const std::size_t need = add_sat(add_sat(add_sat(add_sat(mul_sat(seasonal_orders, s_), p_), d_), q_), 2);
  if (n < need) throw StatsError::insufficient_data(need, n);

  std::vector<double> beta;
  std::vector<double> u(y.begin(), y.end());
  if (exog) {
    const ExogColumns& cols = *exog;
    for (const auto& col : cols) {
      if (col.size() != n) throw StatsError::length_mismatch(n, col.size());
      regression::require_finite(col, "exog");
    }
    const std::size_t k = cols.size();
    // Normal equations of y on the columns. An empty column list gives an empty beta and leaves u
    // equal to y.
    std::vector<double> gram(k * k), rhs(k);
    for (std::size_t a = 0; a < k; ++a) {
      for (std::size_t b = 0; b < k; ++b) {
        base::check_cancel();
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += cols[a][i] * cols[b][i];
        gram[a * k + b] = s;
      }
      double s = 0.0;
      for (std::size_t i = 0; i < n; ++i) s += y[i] * cols[a][i];
      rhs[a] = s;
    }
    beta = solve_linear_system(gram, rhs, k);
    for (std::size_t i = 0; i < n; ++i) {
      double g = 0.0;
      for (std::size_t l = 0; l < k; ++l) g += beta[l] * cols[l][i];
      u[i] = y[i] - g;
    }
  }

  // Everything below works on copies; the model changes only at the end.
  const std::vector<double> w = difference(seasonal_difference(u, s_, sd_), d_);
  std::vector<double> phi, seasonal_phi, theta, seasonal_theta;
  if (p_ > 0) phi = yule_walker(acf(w, p_), p_);
  if (sp_ > 0) {
    const std::vector<double> r = acf(w, sp_ * s_);
    std::vector<double> rs(sp_ + 1);
    // Sampling every s-th lag lets the ordinary solver treat the seasonal lags as consecutive: s =
    // 12 and P = 2 pass r[0], r[12], r[24].
    for (std::size_t k = 0; k <= sp_; ++k) rs[k] = r[k * s_];
    seasonal_phi = yule_walker(rs, sp_);
  }
  // Both sums count because predict adds both parts: mean 10 with sums 0.3 and 0.2 gives c = 5,
  // and 5 + 3 + 2 = 10.
  const double c = ordered_sum(w) / as_f64(w.size()) * (1.0 - (sum_of(phi) + sum_of(seasonal_phi)));

  std::vector<double> e(w.size(), 0.0);
  // The first position where every autoregressive lag, ordinary and seasonal, lies inside w.
  const std::size_t t0 = std::max(p_, sp_ * s_);
  const Terms ar_only{phi, seasonal_phi, kNone, kNone, s_, c};
  fill_residuals(ar_only, w, e, t0);
  const std::span<const double> tail = std::span<const double>(e).subspan(t0);
  if (q_ > 0) theta = lag_correlations(tail, q_);
  if (sq_ > 0) seasonal_theta = seasonal_lag_correlations(tail, sq_, s_);
  const Terms full{phi, seasonal_phi, theta, seasonal_theta, s_, c};
  fill_residuals(full, w, e, std::max({t0, q_, sq_ * s_}));

  history_.assign(y.begin(), y.end());
  // A refit without columns also clears the earlier ones, which adjusted_history tests for.
  exog_history_ = exog;
  exog_coeffs_ = std::move(beta);
  ar_ = std::move(phi);
  sar_ = std::move(seasonal_phi);
  ma_ = std::move(theta);
  sma_ = std::move(seasonal_theta);
  intercept_ = c;
  residuals_ = std::move(e);
  fitted_ = true;
}

std::vector<double> Sarimax::forecast(std::size_t steps, const std::optional<ExogColumns>& exog) const {
  if (!fitted_) throw unfitted();
  std::vector<double> g;
  if (exog) {
    const ExogColumns& cols = *exog;
    for (const auto& col : cols) {
      if (col.size() < steps) throw StatsError::length_mismatch(steps, col.size());
    }
    // One future column per fitted coefficient; extra columns are ignored.
    if (cols.size() < exog_coeffs_.size()) throw StatsError::length_mismatch(exog_coeffs_.size(), cols.size());
    // Stays all zeros for a model fitted without columns; values past `steps` in a longer column
    // are not read.
    g.assign(steps, 0.0);
    for (std::size_t i = 0; i < steps; ++i) {
      double s = 0.0;
      for (std::size_t l = 0; l < exog_coeffs_.size(); ++l) s += exog_coeffs_[l] * cols[l][i];
      g[i] = s;
    }
  }

  const std::vector<double> u = adjusted_history();
  const std::vector<double> z = seasonal_difference(u, s_, sd_);
  const Terms terms{ar_, sar_, ma_, sma_, s_, intercept_};
  std::vector<double> f = extend(terms, difference(z, d_), residuals_, steps);
  if (steps > 0) {
    // The fit differenced seasonally first, so the ordinary differences are undone first, down to
    // z, and the seasonal ones after them.
    for (std::size_t k = d_; k-- > 0;) integrate(f, difference(z, k).back());
    for (std::size_t j = sd_; j-- > 0;) {
      const std::vector<double> uj = seasonal_difference(u, s_, j);
      const std::size_t len = uj.size();
      // The first s_ steps build on the last observed season, later ones on forecasts already
      // restored in this loop, so i must increase. With s_ = 4, step 0 adds uj[len - 4] and step 5
      // adds f[1].
      for (std::size_t i = 0; i < f.size(); ++i) f[i] += i >= s_ ? f[i - s_] : uj[len - s_ + i];
    }
  }
  // Added last, on the original scale, because the fit removed the regressors before any
  // differencing.
  if (!g.empty()) {
    for (std::size_t i = 0; i < steps; ++i) f[i] += g[i];
  }
  return f;
}

}  // namespace rovezi_rador::timeseries
