#pragma once
// Additive trend-and-seasonality forecaster: a piecewise-linear trend with
// evenly placed changepoints plus yearly and weekly Fourier terms, fitted by
// one penalised least-squares solve. Times are in days.
#include <cstddef>
#include <span>
#include <vector>

namespace rovezi_rador::prophet {

struct Settings {
  bool yearly_seasonality = true;
  bool weekly_seasonality = true;
  std::size_t n_changepoints = 25;
  double changepoint_prior_scale = 0.05;
  double seasonality_prior_scale = 10.0;
  std::size_t yearly_order = 10;
  std::size_t weekly_order = 3;
  double changepoint_range = 0.8;
};

struct Forecast {
  std::vector<double> yhat, trend, seasonality;
};

// What a fit finds: the scaling, the changepoints and the coefficients.
struct Fitted {
  double t_start = 0.0, t_scale = 1.0, y_mean = 0.0, y_scale = 1.0;
  std::vector<double> changepoints, deltas, seasonal_coefs;
  double k = 0.0, m = 0.0;
  std::size_t n_yearly_terms = 0, n_weekly_terms = 0;
};

class Prophet {
 public:
  // InvalidParameter naming a prior scale that is NaN or infinite.
  explicit Prophet(const Settings& s);

  // Fits afresh; a failing fit leaves the model exactly as it was.
  // InvalidParameter "t" or "y" for a NaN or an infinity among them.
  void fit(std::span<const double> t, std::span<const double> y);
  Forecast predict(std::span<const double> t_future) const;

  const Settings& settings() const noexcept { return settings_; }
  const Fitted& params() const noexcept { return params_; }
  bool fitted() const noexcept { return fitted_; }

 private:
  Settings settings_;
  Fitted params_;
  bool fitted_ = false;
};

}  // namespace rovezi_rador::prophet
