#pragma once
// X = e^Y with Y normal: cdf and quantile are the inner normal's on the log scale.
#include "rovezi_rador/distributions/normal.hpp"

namespace rovezi_rador::distributions::log_normal {

class LogNormal {
 public:
  // The inner Normal(mu, sigma) checks sigma.
  LogNormal(double mu, double sigma) : normal_(mu, sigma), mu_(mu), sigma_(sigma) {}
  double pdf(double x) const noexcept;
  double cdf(double x) const noexcept;
  double ppf(double p) const;  // p in (0, 1)
  double sample(Rng& rng) const;
  double mean() const noexcept;
  double variance() const noexcept;

 private:
  normal::Normal normal_;
  double mu_, sigma_;
};

}  // namespace rovezi_rador::distributions::log_normal
