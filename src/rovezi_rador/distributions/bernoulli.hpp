#pragma once
// One trial with success probability p.
#include "rovezi_rador/distributions/distribution.hpp"

namespace rovezi_rador::distributions::bernoulli {

class Bernoulli {
 public:
  explicit Bernoulli(double p);  // "p" in [0, 1] (a NaN is not)
  double pdf(double x) const noexcept;
  double cdf(double x) const noexcept;
  double ppf(double p) const;  // 0 when p <= 1 - success probability, else 1
  double sample(Rng& rng) const { return rng.next_f64() < p_ ? 1.0 : 0.0; }
  double mean() const noexcept { return p_; }
  double variance() const noexcept { return p_ * (1.0 - p_); }

 private:
  double p_;
};

}  // namespace rovezi_rador::distributions::bernoulli
