#pragma once
// Vector autoregression of order p over k equally long series: the state,
// its least-squares fit, the forecast and the Granger causality F test, with
// the module's own F-distribution tail.
#include <cstddef>
#include <span>
#include <vector>

namespace rovezi_rador::var {

// P(F > x) for the F(d1, d2) distribution.
double f_distribution_sf(std::size_t d1, std::size_t d2, double x);
// I_x(a, b), by a continued fraction that returns its last value after 200 rounds.
// Not gamma_beta::regularized_beta, which grows its iteration limit with the
// shapes and reports non-convergence: the Granger p-values would change.
double regularized_incomplete_beta(double x, double a, double b);
// ln |Gamma(x)|; +inf at the poles it detects.
// Not gamma_beta::ln_gamma, which is exact for whole arguments and has no
// reflection below 1/2: the Beta factor above would round differently.
double ln_gamma(double x);

struct GrangerResult {
  double f_statistic;
  double p_value;
  bool significant;
};

class VarModel {
 public:
  // Throws StatsError::InvalidParameter for order 0.
  explicit VarModel(std::size_t order);

  // Replaces the whole state on success; a failing fit changes nothing.
  // InvalidParameter "data" for a NaN or an infinity in any series.
  void fit(const std::vector<std::vector<double>>& series);
  // k sequences of `steps` forecasts, one per series in input order.
  std::vector<std::vector<double>> forecast(std::size_t steps) const;
  // Whether the lags of series `cause` help predict series `effect`.
  GrangerResult granger_test(std::size_t cause, std::size_t effect) const;

  std::size_t order() const noexcept { return order_; }
  std::size_t n_vars() const noexcept { return n_vars_; }
  bool fitted() const noexcept { return fitted_; }
  bool has_data() const noexcept { return fitted_; }
  // coefs()[(l * k + i) * k + j]: the weight of series j at lag l + 1 in the equation of series i.
  const std::vector<double>& coefs() const noexcept { return coefs_; }
  const std::vector<double>& intercepts() const noexcept { return intercepts_; }

 private:
  std::size_t order_;
  std::size_t n_vars_ = 0;
  bool fitted_ = false;
  std::vector<double> coefs_;      // p blocks of k x k, row-major
  std::vector<double> intercepts_;  // k
  std::vector<std::vector<double>> last_obs_;  // k sequences of p, oldest first
  std::vector<std::vector<double>> data_;      // the training series
};

}  // namespace rovezi_rador::var
