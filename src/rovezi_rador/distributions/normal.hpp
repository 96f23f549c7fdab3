#pragma once
// The normal distribution, with the standard normal cdf and quantile that the
// tests, intervals and regressions also use.
#include <cstdint>

#include "rovezi_rador/distributions/distribution.hpp"

namespace rovezi_rador::distributions::normal {

// Φ(u) through the Abramowitz–Stegun 7.1.26 error function (absolute error in
// erf about 1.5e-7; Φ(0) is 0.5000000005). The library's only normal cdf.
double standard_cdf(double u) noexcept;
// z(p) by Acklam's rational approximation, without a refinement step.
double standard_ppf(double p) noexcept;

class Normal {
 public:
  // InvalidParameter "mu" unless finite, then "sigma" unless finite and > 0.
  Normal(double mu, double sigma);
  double pdf(double x) const noexcept;
  double cdf(double x) const noexcept;
  double ppf(double p) const;  // p in (0, 1)
  double sample(Rng& rng) const { return mu_ + sigma_ * rng.next_normal_f64(); }
  // n draws handed to sink in draw order, exactly as n calls of sample make
  // them, taking whole Box-Muller pairs at a time.
  template <class Sink>
  void sample_n(Rng& rng, std::uint64_t n, Sink&& sink) const {
    std::uint64_t i = 0;
    if (n > 0 && rng.spare_normal()) sink(sample(rng)), ++i;
    for (; n - i >= 2; i += 2) {
      const auto [first, second] = rng.next_normal_pair();
      sink(mu_ + sigma_ * first);
      sink(mu_ + sigma_ * second);
    }
    if (i < n) sink(sample(rng));
  }
  double mean() const noexcept { return mu_; }
  double variance() const noexcept { return sigma_ * sigma_; }
  double mu() const noexcept { return mu_; }
  double sigma() const noexcept { return sigma_; }

 private:
  double mu_, sigma_;
};

}  // namespace rovezi_rador::distributions::normal
