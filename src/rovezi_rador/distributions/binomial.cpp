#include "rovezi_rador/distributions/binomial.hpp"

#include <algorithm>
#include <cmath>

#include "rovezi_rador/internal/discrete.hpp"
#include "rovezi_rador/internal/saddle_point.hpp"
#include "rovezi_rador/gamma_beta.hpp"

namespace rovezi_rador::distributions::binomial {

namespace {
constexpr std::uint64_t kLargestSearch = 1000;
constexpr std::uint64_t kLargestCounted = 50;
// From this many trials on the mass takes the saddle-point form.
constexpr double kSaddlePointTrials = 100.0;
}  // namespace

Binomial::Binomial(std::uint64_t n, double p) : n_(n), p_(p) {
  if (n == 0) throw StatsError::invalid_parameter("n", "must be at least 1");
  if (!(p >= 0.0 && p <= 1.0)) throw StatsError::invalid_parameter("p", "must be in [0, 1]");
}

double Binomial::pdf(double x) const noexcept {
  if (std::isnan(x)) return x;
  const double k = std::floor(x);
  const double n = static_cast<double>(n_);
  if (k < 0.0 || std::fabs(k - x) > internal::kIntegerTolerance || k > n) return 0.0;
  if (n >= kSaddlePointTrials) return internal::binomial_mass(k, n, p_, 1.0 - p_);
  // Few trials: the log-factorials and powers summed in extended precision,
  // so that a representable mass is exact. A zero count contributes nothing
  // even where its logarithm is -inf.
  const auto kk = static_cast<std::uint64_t>(k);
  using gamma_beta::ln_factorial_extended;
  const long double lc = ln_factorial_extended(n_) - ln_factorial_extended(kk) - ln_factorial_extended(n_ - kk);
  const long double lp = kk == 0 ? 0.0L : static_cast<long double>(kk) * std::log(static_cast<long double>(p_));
  const long double lq =
      kk == n_ ? 0.0L : static_cast<long double>(n_ - kk) * std::log(static_cast<long double>(1.0 - p_));
  return static_cast<double>(std::exp(lc + lp + lq));
}

double Binomial::cdf(double x) const {
  const double n = static_cast<double>(n_);
  if (std::isnan(x)) return x;
  if (x < 0.0) return 0.0;
  if (x >= n) return 1.0;
  // The ends by p itself: below 2^-54, 1 - p rounds to 1 while p still
  // moves the tails (n up to 2^64).
  if (p_ == 1.0) return 0.0;
  if (p_ == 0.0) return 1.0;
  const double k = std::floor(x);
  return gamma_beta::regularized_beta_tails(1.0 - p_, p_, n - k, k + 1.0).lower;
}

double Binomial::sf(double x) const {
  const double n = static_cast<double>(n_);
  if (std::isnan(x)) return x;
  if (x < 0.0) return 1.0;
  if (x >= n) return 0.0;
  if (p_ == 1.0) return 1.0;
  if (p_ == 0.0) return 0.0;
  const double k = std::floor(x);
  return gamma_beta::regularized_beta_tails(1.0 - p_, p_, n - k, k + 1.0).upper;
}

double Binomial::ppf(double p) const {
  require_p_closed(p);
  if (std::isnan(p)) return p;
  if (n_ <= kLargestSearch) {
    for (std::uint64_t k = 0; k <= n_; ++k) {
      if (below_quantile(*this, p, static_cast<double>(k)) == 0.0) return static_cast<double>(k);
    }
    return static_cast<double>(n_);
  }
  const double mid = ppf_bisection(*this, p, 0.0, static_cast<double>(n_));
  return integer_from_midpoint(*this, p, mid);
}

double Binomial::sample(Rng& rng) const {
  if (n_ == 0) return 0.0;
  if (n_ <= kLargestCounted) {
    std::uint64_t successes = 0;
    for (std::uint64_t i = 0; i < n_; ++i) successes += rng.next_f64() < p_ ? 1 : 0;
    return static_cast<double>(successes);
  }
  const double n = static_cast<double>(n_);
  const double m = n * p_;
  const double s = std::sqrt((1.0 - p_) * n * p_);
  return std::min(std::max(std::round(m + s * rng.next_normal_f64()), 0.0), n);
}

}  // namespace rovezi_rador::distributions::binomial
