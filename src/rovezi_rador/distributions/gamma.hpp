#pragma once
// The gamma distribution with shape alpha and rate beta (mean alpha/beta).
#include "rovezi_rador/distributions/distribution.hpp"

namespace rovezi_rador::distributions::gamma {

// One draw of the gamma sampler for shape alpha and rate beta, without the
// parameter checks (the beta, Student t and chi-square samplers form their
// inner gammas from parameters already checked).
double draw(Rng& rng, double alpha, double beta);

class Gamma {
 public:
  // InvalidParameter "alpha", then "beta", unless finite and positive.
  Gamma(double alpha, double beta);
  double pdf(double x) const noexcept;
  double cdf(double x) const;  // ConvergenceFailure where P(a, x) cannot be computed
  double sf(double x) const;   // 1 - cdf(x), to its own relative accuracy
  // p in [0, 1]: the quantile of the unit-rate gamma over the rate; its
  // bracket [0, mean + 20 sd] doubles until it holds the quantile, and
  // quantiles below 1e-3 are refined on a log scale.
  double ppf(double p) const;
  // Marsaglia–Tsang; for alpha < 1 a shape alpha + 1 draw, then one uniform.
  double sample(Rng& rng) const { return draw(rng, alpha_, beta_); }
  double mean() const noexcept { return alpha_ / beta_; }
  double variance() const noexcept;
  double alpha() const noexcept { return alpha_; }
  double beta() const noexcept { return beta_; }

 private:
  double alpha_, beta_;
};

}  // namespace rovezi_rador::distributions::gamma
