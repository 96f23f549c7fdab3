#pragma once
// The number of successes in n trials with success probability p.
#include <cstdint>

#include "rovezi_rador/distributions/distribution.hpp"

namespace rovezi_rador::distributions::binomial {

class Binomial {
 public:
  Binomial(std::uint64_t n, double p);  // "n" at least 1, then "p" in [0, 1] (a NaN is not)
  double pdf(double x) const noexcept;
  double cdf(double x) const;  // ConvergenceFailure where I_q cannot be computed
  double sf(double x) const;   // 1 - cdf(x), to its own relative accuracy
  // p in [0, 1]: the smallest k with p <= cdf(k), decided on sf above the
  // median; an upward search up to n = 1000 trials, a bisection on [0, n] above.
  double ppf(double p) const;
  // n <= 50: n uniforms counted; above, one normal.
  double sample(Rng& rng) const;
  double mean() const noexcept { return static_cast<double>(n_) * p_; }
  double variance() const noexcept { return static_cast<double>(n_) * p_ * (1.0 - p_); }

 private:
  std::uint64_t n_;
  double p_;
};

}  // namespace rovezi_rador::distributions::binomial
