#pragma once
// The autoregressive moving-average forecasters, estimated by the method of
// moments: autoregressive coefficients from the Yule-Walker equations (solved
// by Durbin-Levinson on the sample autocorrelations), moving-average
// coefficients set to the autocorrelations of the autoregressive residuals.
// Seasonal terms are added to the ordinary ones, never multiplied. A failed fit
// leaves the model exactly as it was.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace rovezi_rador::timeseries {

// The k Yule-Walker coefficients from autocorrelations r_0 .. r_K (1 <= k <= K),
// carrying the innovation variance from order to order; orders reached once
// that variance falls below 1e-15 stay 0.
std::vector<double> yule_walker(std::span<const double> r, std::size_t k);

class Arima {
 public:
  // InvalidParameter "p, q" when p = q = 0.
  Arima(std::size_t p, std::size_t d, std::size_t q);

  // InvalidParameter "data" for a NaN or an infinity; InsufficientData below
  // p + d + q + 2 values.
  void fit(std::span<const double> data);
  // `steps` forecasts of the undifferenced series; future shocks are 0.
  std::vector<double> forecast(std::size_t steps) const;

  bool fitted() const noexcept { return fitted_; }
  const std::vector<double>& ar_coeffs() const noexcept { return ar_; }
  const std::vector<double>& ma_coeffs() const noexcept { return ma_; }
  const std::vector<double>& residuals() const noexcept { return residuals_; }
  double intercept() const noexcept { return intercept_; }

 private:
  std::vector<double> ar_, ma_, residuals_, history_;
  std::size_t p_, d_, q_;
  double intercept_ = 0.0;
  bool fitted_ = false;
};

// Exogenous regressors: one column per regressor, each as long as the series.
using ExogColumns = std::vector<std::vector<double>>;

class Sarimax {
 public:
  // InvalidParameter "p, q, P, Q" when no order is positive, then "m" for a
  // zero seasonal period.
  Sarimax(std::size_t p, std::size_t d, std::size_t q, std::size_t seasonal_p, std::size_t seasonal_d,
          std::size_t seasonal_q, std::size_t seasonal_period);

  // InvalidParameter "data" for a NaN or an infinity in the series;
  // InsufficientData below (P + D + Q) * s + p + d + q + 2 values; with
  // exogenous columns, LengthMismatch for the first column not of the series'
  // length, InvalidParameter "exog" for a NaN or an infinity in a column and
  // SingularMatrix for collinear columns. The columns are regressed
  // out (no constant) before the differencing.
  void fit(std::span<const double> data, const std::optional<ExogColumns>& exog = std::nullopt);
  // With future exogenous columns, each must hold at least `steps` values and
  // there must be one per fitted coefficient; without them the exogenous part
  // of the forecast is 0.
  std::vector<double> forecast(std::size_t steps, const std::optional<ExogColumns>& exog = std::nullopt) const;

  bool fitted() const noexcept { return fitted_; }
  const std::vector<double>& ar_coeffs() const noexcept { return ar_; }
  const std::vector<double>& ma_coeffs() const noexcept { return ma_; }
  const std::vector<double>& seasonal_ar_coeffs() const noexcept { return sar_; }
  const std::vector<double>& seasonal_ma_coeffs() const noexcept { return sma_; }
  const std::vector<double>& exog_coeffs() const noexcept { return exog_coeffs_; }
  const std::vector<double>& residuals() const noexcept { return residuals_; }
  double intercept() const noexcept { return intercept_; }

 private:
  // history minus the fitted exogenous part.
  std::vector<double> adjusted_history() const;

  std::vector<double> ar_, ma_, sar_, sma_, exog_coeffs_, residuals_, history_;
  std::optional<ExogColumns> exog_history_;
  std::size_t p_, d_, q_, sp_, sd_, sq_, s_;
  double intercept_ = 0.0;
  bool fitted_ = false;
};

}  // namespace rovezi_rador::timeseries
