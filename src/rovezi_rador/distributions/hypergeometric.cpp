#include "rovezi_rador/distributions/hypergeometric.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "rovezi_rador/special.hpp"

namespace rovezi_rador::distributions::hypergeometric {
namespace {

constexpr double kTolerance = 1e-12;

// ln C(a, b); -inf when b > a.
double ln_choose(double a, double b) noexcept {
  if (b > a) return -std::numeric_limits<double>::infinity();
  using special::ln_gamma;
  return (ln_gamma(a + 1.0) - ln_gamma(b + 1.0)) - ln_gamma(a - b + 1.0);
}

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
  return std::exp((ln_choose(f64(big_k_), f64(k)) + ln_choose(f64(big_n_ - big_k_), f64(n_ - k))) -
                  ln_choose(f64(big_n_), f64(n_)));
}

double Hypergeometric::pdf(double x) const noexcept {
  const double k = std::floor(x);
  if (k < 0.0 || std::fabs(k - x) > kTolerance) return 0.0;
  if (k > f64(std::min(big_k_, n_))) return 0.0;
  return mass(static_cast<std::uint64_t>(k));
}

double Hypergeometric::cdf(double x) const noexcept {
  if (x < 0.0) return 0.0;
  const std::uint64_t top = std::min(big_k_, n_);
  const double fx = std::floor(x);
  const std::uint64_t k_max = fx >= f64(top) ? top : static_cast<std::uint64_t>(fx);
  double sum = 0.0;
  for (std::uint64_t k = 0; k <= k_max; ++k) sum += mass(k);
  return std::min(sum, 1.0);
}

double Hypergeometric::ppf(double p) const {
  require_p_closed(p);
  const std::uint64_t top = std::min(big_k_, n_);
  double sum = 0.0;
  for (std::uint64_t k = 0; k <= top; ++k) {
    sum += mass(k);
    if (p <= sum) return f64(k);
  }
  return f64(top);
}

double Hypergeometric::sample(Rng& rng) const {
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
  return (1.0 - K / N) * (n * K / N) * (N - n) / (N - 1.0);
}

}  // namespace rovezi_rador::distributions::hypergeometric
