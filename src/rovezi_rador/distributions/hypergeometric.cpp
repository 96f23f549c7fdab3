#include "rovezi_rador/distributions/hypergeometric.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "rovezi_rador/gamma_beta.hpp"
#include "rovezi_rador/internal/saddle_point.hpp"

namespace rovezi_rador::distributions::hypergeometric {
namespace {

constexpr double kTolerance = 1e-12;
// The most draws made one by one (a few milliseconds).
constexpr std::uint64_t kLargestSequential = 1'000'000;

double f64(std::uint64_t v) noexcept { return static_cast<double>(v); }

}  // namespace

Hypergeometric::Hypergeometric(std::uint64_t big_n, std::uint64_t big_k, std::uint64_t n)
    : big_n_(big_n), big_k_(big_k), n_(n) {
  if (big_k > big_n) throw StatsError::invalid_parameter("big_k", "success states cannot exceed population size");
  if (n > big_n) throw StatsError::invalid_parameter("n", "number of draws cannot exceed population size");
}

double Hypergeometric::mass(std::uint64_t k) const noexcept {
  // The support is max(0, n + K - N) ..= min(K, n); n + K - N written so it cannot wrap.
  const std::uint64_t lowest = n_ > big_n_ - big_k_ ? n_ - (big_n_ - big_k_) : 0;
  if (k > std::min(big_k_, n_) || k < lowest) return 0.0;
  // Large populations: the three binomial coefficients as saddle-point
  // Binomial masses at p = n/N, whose powers of p and q cancel.
  if (big_n_ >= gamma_beta::kExtendedFactorials) {
    const double p = f64(n_) / f64(big_n_), q = f64(big_n_ - n_) / f64(big_n_);
    using internal::binomial_mass;
    return binomial_mass(f64(k), f64(big_k_), p, q) * binomial_mass(f64(n_ - k), f64(big_n_ - big_k_), p, q) /
           binomial_mass(f64(n_), f64(big_n_), p, q);
  }
  // Small ones: the nine log-factorials summed in extended precision, so that
  // a representable mass is exact.
  const auto ln_choose_ext = [](std::uint64_t a, std::uint64_t b) {
    using gamma_beta::ln_factorial_extended;
    return ln_factorial_extended(a) - ln_factorial_extended(b) - ln_factorial_extended(a - b);
  };
  return static_cast<double>(std::exp(ln_choose_ext(big_k_, k) + ln_choose_ext(big_n_ - big_k_, n_ - k) -
                                      ln_choose_ext(big_n_, n_)));
}

double Hypergeometric::pdf(double x) const noexcept {
  if (std::isnan(x)) return x;
  const double k = std::floor(x);
  if (k < 0.0 || std::fabs(k - x) > kTolerance) return 0.0;
  if (k > f64(std::min(big_k_, n_))) return 0.0;
  return mass(static_cast<std::uint64_t>(k));
}

// The first k whose mass is not 0: the masses below it underflow (or lie
// outside the support) and add nothing to a running sum. The mass rises up to
// the mode, so the first non-zero one is found by halving.
std::uint64_t Hypergeometric::first_mass() const noexcept {
  const std::uint64_t lowest = n_ > big_n_ - big_k_ ? n_ - (big_n_ - big_k_) : 0;
  std::uint64_t lo = lowest, hi = mode();
  if (mass(lo) > 0.0) return lo;
  while (hi - lo > 1) {  // mass(lo) == 0, mass(hi) > 0
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (mass(mid) > 0.0) hi = mid;
    else lo = mid;
  }
  return hi;
}

std::uint64_t Hypergeometric::mode() const noexcept {
  const double m = std::floor((f64(n_) + 1.0) * (f64(big_k_) + 1.0) / (f64(big_n_) + 2.0));
  const std::uint64_t top = std::min(big_k_, n_);
  return m >= f64(top) ? top : static_cast<std::uint64_t>(m);
}

// Adds the masses from 0 on while keep(k, sum) holds; past the mode it stops
// once a term leaves the sum unchanged (every later term is smaller). Returns
// the last k added, or `top` when it ran out. NaN in `sum` when the masses
// spread over more terms than can be added in reasonable time.
template <class Keep>
std::uint64_t Hypergeometric::sum_masses(std::uint64_t top, double& sum, Keep keep) const noexcept {
  sum = 0.0;
  const std::uint64_t peak = mode();
  std::uint64_t k = std::min(first_mass(), top);
  for (std::uint64_t terms = 0; k <= top; ++k, ++terms) {
    if (terms > kMaxSummedTerms) {
      sum = std::numeric_limits<double>::quiet_NaN();
      return k;
    }
    const double next = sum + mass(k);
    if (k > peak && next == sum) return top;
    sum = next;
    if (!keep(k, sum)) return k;
    if (k == top) break;
  }
  return top;
}

double Hypergeometric::cdf(double x) const {
  if (std::isnan(x)) return x;
  if (x < 0.0) return 0.0;
  const std::uint64_t top = std::min(big_k_, n_);
  const double fx = std::floor(x);
  const std::uint64_t k_max = fx >= f64(top) ? top : static_cast<std::uint64_t>(fx);
  double sum = 0.0;
  sum_masses(k_max, sum, [](std::uint64_t, double s) { return s < 1.0; });
  if (std::isnan(sum)) throw StatsError::convergence_failure(kMaxSummedTerms);
  return std::min(sum, 1.0);
}

double Hypergeometric::ppf(double p) const {
  require_p_closed(p);
  if (std::isnan(p)) return p;
  if (p <= 0.0) return 0.0;
  const std::uint64_t top = std::min(big_k_, n_);
  double sum = 0.0;
  const std::uint64_t k = sum_masses(top, sum, [p](std::uint64_t, double s) { return !(p <= s); });
  if (std::isnan(sum)) throw StatsError::convergence_failure(kMaxSummedTerms);
  return f64(k);
}

double Hypergeometric::sample(Rng& rng) const {
  if (n_ > kLargestSequential) {
    // One normal with the distribution's mean and variance, rounded and kept
    // inside the support, as the binomial and Poisson samplers do for large counts.
    const std::uint64_t lowest = n_ > big_n_ - big_k_ ? n_ - (big_n_ - big_k_) : 0;
    const double draw = std::round(mean() + std::sqrt(variance()) * rng.next_normal_f64());
    return std::min(std::max(draw, f64(lowest)), f64(std::min(big_k_, n_)));
  }
  std::uint64_t remaining = big_n_, successes = big_k_, count = 0;
  for (std::uint64_t i = 0; i < n_; ++i) {
    const double u = rng.next_f64();
    if (f64(successes) / f64(remaining) > u) {
      ++count;
      --successes;
    }
    --remaining;
  }
  return f64(count);
}

double Hypergeometric::mean() const noexcept { return f64(big_k_) * f64(n_) / f64(big_n_); }

double Hypergeometric::variance() const noexcept {
  const double N = f64(big_n_), K = f64(big_k_), n = f64(n_);
  if (big_n_ <= 1) return 0.0;  // one item (or none): the count is fixed
  return (1.0 - K / N) * (n * K / N) * (N - n) / (N - 1.0);
}

}  // namespace rovezi_rador::distributions::hypergeometric
