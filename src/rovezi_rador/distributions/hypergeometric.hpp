#pragma once
// Successes among n draws without replacement from big_n items of which big_k
// are successes.
#include <cstdint>

#include "rovezi_rador/distributions/distribution.hpp"

namespace rovezi_rador::distributions::hypergeometric {

class Hypergeometric {
 public:
  // "big_k" then "n" must not exceed big_n.
  Hypergeometric(std::uint64_t big_n, std::uint64_t big_k, std::uint64_t n);
  double pdf(double x) const noexcept;
  // The summed mass, capped at 1; ConvergenceFailure when it spreads over more
  // terms than can be added (ppf likewise). From a standard deviation of 40
  // on, the smaller tail is the integral of the mass as a smooth function of
  // the count with its Euler-Maclaurin corrections, or where the masses fall
  // steeply a short sum of them (a bounded number of evaluations at any
  // population).
  double cdf(double x) const;
  // Upward running sum, at most min(big_k, n), and above the median a
  // downward sum of the upper tail; from a standard deviation of 100 on, a
  // bisection of the integrated tails within 40 deviations of the mean.
  double ppf(double p) const;
  // n sequential draws; above a million draws, one normal approximation.
  double sample(Rng& rng) const;
  double mean() const noexcept;
  double variance() const noexcept;

 private:
  struct Continuous;
  Continuous continuous(double edge) const noexcept;
  bool integrated(double deviation) const noexcept;
  double integrated_tail(double edge, bool lower) const noexcept;
  double integrated_upper(std::uint64_t k) const noexcept;
  std::uint64_t last_mass() const noexcept;
  double mass(std::uint64_t k) const noexcept;
  std::uint64_t mode() const noexcept;
  std::uint64_t first_mass() const noexcept;
  template <class Keep>
  std::uint64_t sum_masses(std::uint64_t top, double& sum, Keep keep) const noexcept;
  std::uint64_t big_n_, big_k_, n_;
};

}  // namespace rovezi_rador::distributions::hypergeometric
