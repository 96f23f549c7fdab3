#pragma once
// GARCH(p, q) conditional-variance model of a return series, fitted by a
// Gaussian criterion with a fixed starting rule and a coordinate search.
#include <cstddef>
#include <span>
#include <vector>

namespace rovezi_rador::garch {

class Garch {
 public:
  // Throws StatsError::InvalidParameter when both orders are 0.
  Garch(std::size_t p, std::size_t q);

  // Fits afresh to `returns` (used as given, no mean removed). A failing fit
  // leaves the model exactly as it was. InvalidParameter "data" for a NaN or
  // an infinity among the returns.
  void fit(std::span<const double> returns);
  // `steps` variance forecasts; the model must have been fitted.
  std::vector<double> forecast_variance(std::size_t steps) const;

  std::size_t p() const noexcept { return p_; }
  std::size_t q() const noexcept { return q_; }
  double omega() const noexcept { return omega_; }
  const std::vector<double>& alpha() const noexcept { return alpha_; }
  const std::vector<double>& beta() const noexcept { return beta_; }
  bool fitted() const noexcept { return fitted_; }

 private:
  std::vector<double> alpha_, beta_;
  std::size_t p_, q_;
  double omega_ = 0.0;
  bool fitted_ = false;
};

}  // namespace rovezi_rador::garch
