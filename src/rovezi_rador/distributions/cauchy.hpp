#pragma once
// The Cauchy distribution: no mean, no variance (both NaN).
#include <limits>

#include "rovezi_rador/distributions/distribution.hpp"

namespace rovezi_rador::distributions::cauchy {

class Cauchy {
 public:
  Cauchy(double x0, double gamma);  // "x0" finite, then "gamma": finite, scale positive
  double pdf(double x) const noexcept;
  double cdf(double x) const noexcept;
  double ppf(double p) const;  // p in (0, 1)
  double sample(Rng& rng) const;
  double mean() const noexcept { return std::numeric_limits<double>::quiet_NaN(); }
  double variance() const noexcept { return mean(); }

 private:
  double x0_, gamma_;
};

}  // namespace rovezi_rador::distributions::cauchy
