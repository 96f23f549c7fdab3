#include "rovezi_rador/distributions/negative_binomial.hpp"
#include "rovezi_rador/distributions/poisson.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "rovezi_rador/internal/discrete.hpp"
#include "rovezi_rador/internal/marsaglia_tsang.hpp"
#include "rovezi_rador/internal/saddle_point.hpp"
#include "rovezi_rador/gamma_beta.hpp"

namespace rovezi_rador::distributions::negative_binomial {

using gamma_beta::ln_gamma;

namespace {
constexpr int kLargestSearch = 10000;
// From this many terms on the cdf is the incomplete Beta function.
constexpr double kLargestSummed = 100000.0;
// From this r + k on the mass takes the saddle-point form.
constexpr double kSaddlePointCount = 100.0;
}  // namespace

double sample_gamma(Rng& rng, double shape, double rate) {
  if (shape < 1.0) {
    const double u = rng.next_f64();
    const double g = sample_gamma(rng, shape + 1.0, rate);
    return std::pow(u, 1.0 / shape) * g;
  }
  return internal::marsaglia_tsang(rng, shape) / rate;
}

NegativeBinomial::NegativeBinomial(double r, double p) : r_(r), p_(p) {
  require_finite(r, "r");
  if (r <= 0.0) throw StatsError::invalid_parameter("r", "number of successes must be positive");
  if (!(p > 0.0 && p <= 1.0)) throw StatsError::invalid_parameter("p", "probability must be in (0, 1]");
}

double NegativeBinomial::mass(double k, double ln_gamma_r) const noexcept {
  // Large counts: r/(r + k) times the Binomial(r + k, p) mass at r, whose
  // saddle-point form keeps the digits the ln Γ differences would lose; r and
  // k enter apart, as r + k may be rounded.
  if (k + r_ >= kSaddlePointCount) return r_ / (r_ + k) * internal::binomial_mass_split(r_, k, p_, 1.0 - p_);
  return std::exp((((ln_gamma(k + r_) - ln_gamma(k + 1.0)) - ln_gamma_r) + r_ * std::log(p_)) +
                  internal::xlogy(k, 1.0 - p_));
}

double NegativeBinomial::pdf(double x) const noexcept {
  if (std::isnan(x)) return x;
  if (x < 0.0 || x != std::floor(x)) return 0.0;
  if (x == std::numeric_limits<double>::infinity()) return 0.0;  // no mass at infinity
  return mass(x, ln_gamma(r_));
}

double NegativeBinomial::cdf(double x) const {
  if (std::isnan(x)) return x;
  const double top = std::floor(x);
  if (x < 0.0 || !(top >= 0.0)) return 0.0;
  if (top == std::numeric_limits<double>::infinity()) return 1.0;
  // Mass spread over many terms: the sum's closed form, I_p(r, k + 1), which
  // keeps its digits where a long sum would gather round-off and time.
  if (top >= kLargestSummed) return gamma_beta::regularized_beta_tails(p_, 1.0 - p_, r_, top + 1.0).lower;
  const double ln_gamma_r = ln_gamma(r_);
  // Terms fall from the mode on.
  const double mode = r_ > 1.0 ? std::floor((r_ - 1.0) * (1.0 - p_) / p_) : 0.0;
  double sum = 0.0;
  std::uint64_t terms = 0;
  for (double k = 0.0; k <= top; k += 1.0) {
    // Mass spread over more terms than can be added in reasonable time (a tiny
    // p): the sum's closed form, I_p(r, k + 1).
    if (++terms > kMaxSummedTerms) return gamma_beta::regularized_beta_tails(p_, 1.0 - p_, r_, top + 1.0).lower;
    const double next = sum + mass(k, ln_gamma_r);
    if (k > mode && next == sum) break;
    sum = next;
    if (sum >= 1.0) break;
  }
  return std::min(sum, 1.0);
}

double NegativeBinomial::ppf(double p) const {
  require_p_closed(p);
  if (std::isnan(p)) return p;
  // Up to the median a running sum of masses; above it the sum's round-off
  // would be of the size of 1 - p itself, and the search below decides on
  // the upper tail, which keeps the digits of 1 - p.
  if (!(p > 0.5 && p < 1.0)) {
    const double ln_gamma_r = ln_gamma(r_);
    double sum = 0.0;
    for (int k = 0; k <= kLargestSearch; ++k) {
      sum += mass(static_cast<double>(k), ln_gamma_r);
      if (p <= sum) return static_cast<double>(k);
    }
  }
  // The running sum ends below p: the mass lies further out (a small success
  // probability), or its round-off kept it below a p within a few units of
  // 2^-53 of 1. The smallest k with p <= cdf(k), by doubling the top of an
  // integer bracket and halving it again, one closed-form cdf I_p(r, k + 1)
  // per step; above the median decided on its complement.
  const auto reached = [&](double k) {
    const gamma_beta::Tails t = gamma_beta::regularized_beta_tails(p_, 1.0 - p_, r_, k + 1.0);
    return p > 0.5 && p < 1.0 ? t.upper <= 1.0 - p : t.lower >= p;
  };
  // The top starts at the mean plus 20 deviations and stops at the largest
  // double (a mean that overflows still has its lower quantiles among them).
  const double largest = std::numeric_limits<double>::max();
  double lo = -1.0, hi = 2.0 * static_cast<double>(kLargestSearch);  // lo is never evaluated
  const double spread = mean() + 20.0 * std::sqrt(variance());
  if (spread > hi) hi = spread < largest ? std::floor(spread) : largest;
  while (!reached(hi)) {
    if (hi == largest) return std::numeric_limits<double>::infinity();  // past the doubles
    lo = hi;
    hi = hi < largest / 2.0 ? 2.0 * hi : largest;
  }
  while (hi - lo > 1.0) {
    const double mid = std::floor(lo + (hi - lo) / 2.0);
    if (!(mid > lo && mid < hi)) break;  // neighbours among the doubles past 2^53
    if (reached(mid)) hi = mid;
    else lo = mid;
  }
  return hi;
}

double NegativeBinomial::variance() const noexcept {
  const double square = p_ * p_;
  if (std::isnormal(square)) return r_ * (1.0 - p_) / square;
  return r_ * (1.0 - p_) / p_ / p_;  // the square of p underflows
}

double NegativeBinomial::sample(Rng& rng) const {
  // A Poisson draw at a Gamma(r, p / (1 - p)) rate. A rate that underflows
  // to 0 spends the one uniform a Poisson(0) draw would.
  const double lambda = sample_gamma(rng, r_, p_ / (1.0 - p_));
  if (lambda == std::numeric_limits<double>::infinity()) return lambda;
  if (!(lambda > 0.0)) {
    rng.next_f64();
    return 0.0;
  }
  return poisson::Poisson(lambda).sample(rng);
}

}  // namespace rovezi_rador::distributions::negative_binomial
