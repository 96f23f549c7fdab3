#pragma once
// X = e^Y with Y normal: cdf and quantile are the inner normal's on the log scale.
#include <cmath>
#include <cstdint>

#include "rovezi_rador/distributions/normal.hpp"

namespace rovezi_rador::distributions::log_normal {

class LogNormal {
 public:
  // The inner Normal(mu, sigma) checks mu and sigma.
  LogNormal(double mu, double sigma) : normal_(mu, sigma), mu_(mu), sigma_(sigma) {}
  double pdf(double x) const noexcept;
  double cdf(double x) const noexcept;
  double ppf(double p) const;  // p in (0, 1)
  double sample(Rng& rng) const;
  // n draws handed to sink in draw order, as n calls of sample make them.
  template <class Sink>
  void sample_n(Rng& rng, std::uint64_t n, Sink&& sink) const {
    normal_.sample_n(rng, n, [&](double y) { sink(std::exp(y)); });
  }
  double mean() const noexcept;
  double variance() const noexcept;

 private:
  normal::Normal normal_;
  double mu_, sigma_;
};

}  // namespace rovezi_rador::distributions::log_normal
