#pragma once
// The number of failures before the r-th success (r need not be whole), with
// success probability p.
#include "rovezi_rador/distributions/distribution.hpp"

namespace rovezi_rador::distributions::negative_binomial {

// A gamma draw with this shape and rate; below shape 1 the uniform comes first,
// then the shape + 1 draw.
double sample_gamma(Rng& rng, double shape, double rate);

class NegativeBinomial {
 public:
  // "r" must be finite and positive, then "p" in (0, 1] (a NaN is not).
  NegativeBinomial(double r, double p);
  double pdf(double x) const noexcept;
  // The summed mass, capped at 1; 1 at +infinity. Past the mode the sum stops
  // once a term no longer changes it (every later term is smaller). From
  // x = 100000 on, its closed form I_p(r, floor(x) + 1).
  double cdf(double x) const;
  // The first k with p <= the running sum of the masses up to 10000; past
  // it, the smallest k with p <= I_p(r, k + 1), by bisection over the integers.
  double ppf(double p) const;
  // A gamma-Poisson mixture; when e^-lambda underflows, the Poisson stage takes
  // one normal as for large Poisson means.
  double sample(Rng& rng) const;
  double mean() const noexcept { return r_ * (1.0 - p_) / p_; }
  double variance() const noexcept;

 private:
  double mass(double k, double ln_gamma_r) const noexcept;
  double r_, p_;
};

}  // namespace rovezi_rador::distributions::negative_binomial
