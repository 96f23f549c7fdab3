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
  // n <= 50: n uniforms counted. Above, exact draws for the smaller of p and
  // 1 - p (the other's count is n less): inversion of the mass from 0 where
  // the mean is below 10, else Hoermann's transformed rejection with squeeze
  // (BTRS), 1.1 to 1.35 pairs of uniforms a draw; p of 0 or 1 draws nothing.
  double sample(Rng& rng) const { return Sampler(*this).draw(rng); }
  // n draws handed to sink in draw order, exactly as n calls of sample make
  // them, with the constants of the method formed once.
  template <class Sink>
  void sample_n(Rng& rng, std::uint64_t n, Sink&& sink) const {
    const Sampler s(*this);
    for (std::uint64_t i = 0; i < n; ++i) sink(s.draw(rng));
  }
  double mean() const noexcept { return static_cast<double>(n_) * p_; }
  double variance() const noexcept { return static_cast<double>(n_) * p_ * (1.0 - p_); }

 private:
  // The method for one (n, p) and its constants.
  class Sampler {
   public:
    explicit Sampler(const Binomial& d) noexcept;
    double draw(Rng& rng) const;

   private:
    enum class Method : std::uint8_t { Count, Fixed, Inversion, Rejection };
    double inversion(Rng& rng) const;
    double rejection(Rng& rng) const;

    Method method_ = Method::Count;
    std::uint64_t n_;
    double nd_;        // n as a double
    double p_;         // the success probability, for counting
    double s_ = 0.0;   // the smaller of p and 1 - p
    double r_ = 1.0;   // 1 - s
    bool flipped_ = false;  // s is 1 - p: the draw counts failures
    // Inversion: the mass at 0, s / r, and the count beyond which a search starts afresh.
    double q_n_ = 1.0, ratio_ = 0.0, bound_ = 0.0;
    // Rejection: the hat's constants, the mode and the log mass there.
    double a_ = 0.0, b_ = 0.0, c_ = 0.0, v_r_ = 0.0, alpha_ = 0.0, mode_ = 0.0, log_mode_mass_ = 0.0;
  };

  std::uint64_t n_;
  double p_;
};

}  // namespace rovezi_rador::distributions::binomial
