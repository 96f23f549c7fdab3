/*
 * Reduces a series to a final level, trend and set of seasonal offsets in one weighted-averaging
 * pass, then extends that state into forecasts. The factories check the constants and the season
 * length before constructing a model, so the recursions rely on them unchecked. Fitting has to
 * come before forecasting, which reads the stored state and the count of fitted values but not the
 * series itself.
 */
#include "rovezi_rador/timeseries/smoothing.hpp"

#include <cstdint>

#include "base/cancel.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/internal/sums.hpp"
#include "rovezi_rador/regression.hpp"

namespace rovezi_rador::timeseries {

using rovezi_rador::internal::as_f64;
using rovezi_rador::internal::ordered_sum;

namespace {

// The constant a recursion uses when the model was built without it.
constexpr double kDefaultConstant = 0.1;

// Written so that NaN fails it too: a NaN constant would smooth every
// forecast into NaN.
void check_constant(double c) {
  if (!(c > 0.0 && c < 1.0)) {
    throw StatsError::invalid_parameter("alpha/beta/gamma", "smoothing parameter must be in (0, 1)");
  }
}

}  // namespace

SmoothingMethod parse_smoothing_method(std::string_view name) {
  if (name == "simple" || name == "ses") return SmoothingMethod::Simple;
  if (name == "double" || name == "holt") return SmoothingMethod::Double;
  if (name == "triple" || name == "holt-winters") return SmoothingMethod::Triple;
  // The name as given, unquoted.
  std::string text = "unknown method: ";
  text += name;
  text += "; expected \"simple\", \"ses\", \"double\", \"holt\", \"triple\", or \"holt-winters\"";
  throw StatsError::refused(std::move(text));
}

ExponentialSmoothing ExponentialSmoothing::simple(double alpha) {
  check_constant(alpha);
  // Season length 0 is harmless here, since only the Triple branches read it.
  return ExponentialSmoothing(SmoothingMethod::Simple, alpha, std::nullopt, std::nullopt, 0);
}

ExponentialSmoothing ExponentialSmoothing::holt(double alpha, double beta) {
  check_constant(alpha);
  check_constant(beta);
  return ExponentialSmoothing(SmoothingMethod::Double, alpha, beta, std::nullopt, 0);
}

ExponentialSmoothing ExponentialSmoothing::of_method(SmoothingMethod method, double alpha, double beta, double gamma,
                                                     std::size_t season_length) {
  switch (method) {
    case SmoothingMethod::Simple: return simple(alpha);
    case SmoothingMethod::Double: return holt(alpha, beta);
    case SmoothingMethod::Triple: break;
  }
  // Triple leaves the switch to end here, so the function returns on every path.
  return holt_winters(alpha, beta, gamma, season_length);
}

ExponentialSmoothing ExponentialSmoothing::holt_winters(double alpha, double beta, double gamma,
                                                        std::size_t season_length) {
  check_constant(alpha);
  check_constant(beta);
  check_constant(gamma);
  // This also keeps the modulo by the season length in forecast from dividing by zero.
  if (season_length < 2) throw StatsError::invalid_parameter("season_length", "must be >= 2");
  return ExponentialSmoothing(SmoothingMethod::Triple, alpha, beta, gamma, season_length);
}

void ExponentialSmoothing::fit(std::span<const double> x) {
  // A NaN or an infinity would carry into the level and every forecast.
  regression::require_finite(x, "data");
  const std::size_t n = x.size();
  const double a = alpha_;
  const double b = beta_.value_or(kDefaultConstant);
  const double g = gamma_.value_or(kDefaultConstant);
  double level = 0.0, trend = 0.0;
  std::vector<double> seasonal;
  base::CancelCounter cancel;
  switch (method_) {
    case SmoothingMethod::Simple:
      if (n == 0) throw StatsError::empty_input();
      level = x[0];
      for (std::size_t t = 1; t < n; ++t) {
        cancel.add();
        // With a = 0.5 the values 2, 4, 8 give levels 2, 3, 5.5.
        level = level * (1.0 - a) + x[t] * a;
      }
      break;
    case SmoothingMethod::Double:
      if (n < 2) throw StatsError::insufficient_data(2, n);
      level = x[0];
      trend = x[1] - x[0];
      // The seeds predict x[1] exactly, so apart from rounding the first pass leaves the trend
      // alone. For 1, 3, 7 with a = b = 0.5, level and trend go from (1, 2) to (3, 2) to (6, 2.5).
      for (std::size_t t = 1; t < n; ++t) {
        cancel.add();
        // Held apart from level because the trend update needs the difference between the new and
        // the old one.
        const double l = (level + trend) * (1.0 - a) + x[t] * a;
        trend = trend * (1.0 - b) + (l - level) * b;
        level = l;
      }
      break;
    case SmoothingMethod::Triple: {
      const std::size_t m = season_length_;
      // n < 2m without forming 2m, which may not fit a size; the reported
      // need then saturates.
      if (m > n / 2) throw StatsError::insufficient_data(m > SIZE_MAX / 2 ? SIZE_MAX : 2 * m, n);
      level = ordered_sum(x.first(m)) / as_f64(m);
      // The means of the first two seasons lie m steps apart, hence the second division by m. For
      // m = 2 and 1, 3, 5, 7 they are 2 and 6, so the trend is 2 per step.
      trend = (ordered_sum(x.subspan(m, m)) / as_f64(m) - level) / as_f64(m);
      seasonal.resize(m);
      for (std::size_t i = 0; i < m; ++i) seasonal[i] = x[i] - level;
      // The first season is already spent on the seeds. Starting at t = m with phase 0 keeps phase
      // equal to t mod m.
      for (std::size_t t = m, phase = 0; t < n; ++t) {
        cancel.add();
        const double s = seasonal[phase];
        const double l = (level + trend) * (1.0 - a) + (x[t] - s) * a;
        // Measured against the new level l, while l itself used the offset from one season
        // earlier.
        seasonal[phase] = s * (1.0 - g) + (x[t] - l) * g;
        trend = trend * (1.0 - b) + (l - level) * b;
        level = l;
        if (++phase == m) phase = 0;
      }
      break;
    }
  }
  // Members change only from here on, after every check and the whole recursion, so an exception
  // above cannot leave a half-updated model.
  level_ = level;
  trend_ = trend;
  seasonal_ = std::move(seasonal);
  n_obs_ = n;
  fitted_ = true;
}

std::vector<double> ExponentialSmoothing::forecast(std::size_t steps) const {
  if (!fitted_) throw StatsError::invalid_parameter("model", "model must be fitted before forecasting");
  std::vector<double> f;
  f.reserve(steps);
  for (std::size_t h = 1; h <= steps; ++h) {
    switch (method_) {
      case SmoothingMethod::Simple:
        // With no trend or season, the forecast is the same at every horizon.
        f.push_back(level_);
        break;
      case SmoothingMethod::Double:
        f.push_back(level_ + as_f64(h) * trend_);
        break;
      case SmoothingMethod::Triple: {
        const std::size_t m = season_length_;
        // (n_obs + h - 1) mod m without overflowing the sum.
        const std::size_t phase = (n_obs_ % m + (h - 1) % m) % m;
        // The fit left seasonal_[i] for positions equal to i mod m. With m = 4 and 10 values
        // fitted, step 3 is position 12 and takes offset (2 + 2) mod 4 = 0.
        const double s = phase < seasonal_.size() ? seasonal_[phase] : 0.0;
        f.push_back(level_ + as_f64(h) * trend_ + s);
        break;
      }
    }
  }
  return f;
}

}  // namespace rovezi_rador::timeseries
