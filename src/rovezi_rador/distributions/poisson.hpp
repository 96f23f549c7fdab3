#pragma once
// The Poisson distribution with rate (mean) lambda.
#include "rovezi_rador/distributions/distribution.hpp"

namespace rovezi_rador::distributions::poisson {

class Poisson {
 public:
  explicit Poisson(double lambda);  // "lambda" must be finite and positive
  double pdf(double x) const noexcept;
  double cdf(double x) const;  // Q(floor(x) + 1, lambda); ConvergenceFailure where it cannot be computed
  double sf(double x) const;   // 1 - cdf(x), P(floor(x) + 1, lambda)
  // p in [0, 1]: the smallest k with p <= cdf(k), decided on sf above the
  // median; an upward search to 10000, then a bisection on
  // [0, lambda + 20 sqrt(lambda)], its top doubled until it holds the quantile.
  double ppf(double p) const;
  // lambda < 30: multiplied uniforms; above, one normal.
  double sample(Rng& rng) const;
  double mean() const noexcept { return lambda_; }
  double variance() const noexcept { return lambda_; }

 private:
  double lambda_;
};

}  // namespace rovezi_rador::distributions::poisson
