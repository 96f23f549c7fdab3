#pragma once
// The Poisson distribution with rate (mean) lambda.
#include <cstdint>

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
  // lambda < 30: multiplied uniforms. Above, exact draws by Hoermann's
  // transformed rejection with squeeze (PTRS), 1.1 to 1.25 pairs of uniforms a draw.
  double sample(Rng& rng) const { return Sampler(*this).draw(rng); }
  // n draws handed to sink in draw order, exactly as n calls of sample make
  // them, with the constants of the method formed once.
  template <class Sink>
  void sample_n(Rng& rng, std::uint64_t n, Sink&& sink) const {
    const Sampler s(*this);
    for (std::uint64_t i = 0; i < n; ++i) sink(s.draw(rng));
  }
  double mean() const noexcept { return lambda_; }
  double variance() const noexcept { return lambda_; }

 private:
  // The method for one lambda and its constants.
  class Sampler {
   public:
    explicit Sampler(const Poisson& d) noexcept;
    double draw(Rng& rng) const;

   private:
    double lambda_;
    bool multiplied_;
    double limit_ = 0.0;  // e^-lambda, where the product of uniforms stops
    // The hat's constants.
    double a_ = 0.0, b_ = 0.0, log_inv_alpha_ = 0.0, v_r_ = 0.0;
  };

  double lambda_;
};

}  // namespace rovezi_rador::distributions::poisson
