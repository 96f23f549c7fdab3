#pragma once
// The chi-square distribution: a gamma with shape df/2 and rate 1/2.
#include "rovezi_rador/distributions/gamma.hpp"

namespace rovezi_rador::distributions::chi_squared {

class ChiSquared {
 public:
  // InvalidParameter "df" unless finite and > 0; then the inner gamma's "alpha" check
  // (df/2 rounds to 0 for the smallest subnormal df).
  explicit ChiSquared(double df);
  double pdf(double x) const noexcept { return gamma_.pdf(x); }
  double cdf(double x) const { return gamma_.cdf(x); }
  double ppf(double p) const { return gamma_.ppf(p); }
  double sample(Rng& rng) const { return gamma_.sample(rng); }
  double mean() const noexcept { return df_; }
  double variance() const noexcept { return 2.0 * df_; }

 private:
  static double checked(double df);
  gamma::Gamma gamma_;
  double df_;
};

}  // namespace rovezi_rador::distributions::chi_squared
