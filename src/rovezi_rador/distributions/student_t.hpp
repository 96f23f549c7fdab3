#pragma once
// Student's t distribution with df degrees of freedom.
#include "rovezi_rador/distributions/distribution.hpp"

namespace rovezi_rador::distributions::student_t {

class StudentT {
 public:
  // InvalidParameter "df" unless df > 0.
  explicit StudentT(double df);
  double pdf(double x) const noexcept;
  // Through I_y(df/2, 1/2) with y = df/(x^2 + df); ConvergenceFailure where
  // that cannot be computed.
  double cdf(double x) const;
  // p in [0, 1]. Bisection on [-100, 100]; for 0 < p < 1 whose quantile lies
  // outside, the bracket doubles until it holds it.
  double ppf(double p) const;
  // One normal Z, then a chi-square draw X: Z / max(sqrt(X/df), 1e-30).
  double sample(Rng& rng) const;
  double mean() const noexcept { return 0.0; }
  double variance() const noexcept;

 private:
  double df_;
};

}  // namespace rovezi_rador::distributions::student_t
