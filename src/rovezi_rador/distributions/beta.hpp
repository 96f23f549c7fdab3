#pragma once
// The beta distribution on [0, 1].
#include "rovezi_rador/distributions/distribution.hpp"

namespace rovezi_rador::distributions::beta {

class Beta {
 public:
  // InvalidParameter "alpha", then "beta", unless finite and positive.
  Beta(double alpha, double beta);
  // At x = 0 with alpha = 1 (x = 1 with beta = 1) the density is its limit 1/B(alpha, beta).
  double pdf(double x) const noexcept;
  double cdf(double x) const;  // ConvergenceFailure where I_x cannot be computed
  double sf(double x) const;   // 1 - cdf(x), to its own relative accuracy
  // p in [0, 1]; bisection on [0, 1], refined on a log scale below 1e-3; the
  // median of alpha = beta is 1/2.
  double ppf(double p) const;
  // A Gamma(alpha, 1) draw X, then a Gamma(beta, 1) draw Y: X / (X + Y).
  double sample(Rng& rng) const;
  double mean() const noexcept;
  double variance() const noexcept;

 private:
  double alpha_, beta_;
};

}  // namespace rovezi_rador::distributions::beta
