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
// The transformed rejection holds its hat above the mass from this mean on.
constexpr double kLeastRejectionMean = 10.0;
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

Binomial::Sampler::Sampler(const Binomial& d) noexcept : n_(d.n_), nd_(static_cast<double>(d.n_)), p_(d.p_) {
  if (n_ <= kLargestCounted) return;
  if (p_ == 0.0 || p_ == 1.0) {
    method_ = Method::Fixed;
    return;
  }
  // 1 - p is exact for p above one half.
  flipped_ = p_ > 0.5;
  s_ = flipped_ ? 1.0 - p_ : p_;
  r_ = 1.0 - s_;
  const double mean = nd_ * s_;
  if (mean < kLeastRejectionMean) {
    method_ = Method::Inversion;
    q_n_ = std::exp(nd_ * std::log1p(-s_));
    ratio_ = s_ / r_;
    bound_ = std::min(nd_, mean + 10.0 * std::sqrt(mean * r_ + 1.0));
    return;
  }
  method_ = Method::Rejection;
  const double spq = std::sqrt(mean * r_);
  b_ = 1.15 + 2.53 * spq;
  a_ = -0.0873 + 0.0248 * b_ + 0.01 * s_;
  c_ = mean + 0.5;
  v_r_ = 0.92 - 4.2 / b_;
  alpha_ = (2.83 + 5.1 / b_) * spq;
  mode_ = std::floor((nd_ + 1.0) * s_);
  log_mode_mass_ = internal::binomial_log_mass_split(mode_, nd_ - mode_, s_, r_);
}

double Binomial::Sampler::draw(Rng& rng) const {
  double k = 0.0;
  switch (method_) {
    case Method::Count: {
      std::uint64_t successes = 0;
      for (std::uint64_t i = 0; i < n_; ++i) successes += rng.next_f64() < p_ ? 1 : 0;
      return static_cast<double>(successes);
    }
    case Method::Fixed:
      return p_ == 0.0 ? 0.0 : nd_;
    case Method::Inversion:
      k = inversion(rng);
      break;
    case Method::Rejection:
      k = rejection(rng);
      break;
  }
  return flipped_ ? nd_ - k : k;
}

// The first k whose cumulated mass exceeds a uniform, the masses by their
// ratio f(k) / f(k - 1) = (n - k + 1) / k * s / r. Past the bound (tail mass
// below 1e-20) the rounding of the running difference could keep the search
// going: it starts afresh with a new uniform.
double Binomial::Sampler::inversion(Rng& rng) const {
  double k = 0.0, mass = q_n_, u = rng.next_f64();
  while (u > mass) {
    k += 1.0;
    if (k > bound_) {
      k = 0.0;
      mass = q_n_;
      u = rng.next_f64();
    } else {
      u -= mass;
      mass *= (nd_ - k + 1.0) / k * ratio_;
    }
  }
  return k;
}

// W. Hoermann, "The generation of binomial random variates", J. Statist.
// Comput. Simul. 46 (1993), algorithm BTRS, for a mean of 10 or more. A
// uniform u in [-1/2, 1/2) maps to k through the inverse of the hat's cdf;
// most draws fall in the squeeze, the others are accepted on
// ln(v alpha / (a / us^2 + b)) <= ln f(k) - ln f(m). The masses come in
// their saddle-point form, so the test keeps its digits for n up to 2^64
// where ln k! would lose them to n ln n.
double Binomial::Sampler::rejection(Rng& rng) const {
  for (;;) {
    const double u = rng.next_f64() - 0.5;
    const double v = rng.next_f64();
    const double us = 0.5 - std::fabs(u);
    const double k = std::floor((2.0 * a_ / us + b_) * u + c_);
    if (!(k >= 0.0 && k <= nd_)) continue;
    if (us >= 0.07 && v <= v_r_) return k;
    const double hat = std::log(v * alpha_ / (a_ / (us * us) + b_));
    if (hat <= internal::binomial_log_mass_split(k, nd_ - k, s_, r_) - log_mode_mass_) return k;
  }
}

}  // namespace rovezi_rador::distributions::binomial
