#include "rovezi_rador/distributions/poisson.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "rovezi_rador/internal/discrete.hpp"
#include "rovezi_rador/internal/saddle_point.hpp"
#include "rovezi_rador/gamma_beta.hpp"

namespace rovezi_rador::distributions::poisson {

namespace {
constexpr int kLargestSearch = 10000;
constexpr double kLargestMultiplied = 30.0;
// From this count or mean on the mass takes the saddle-point form.
constexpr double kSaddlePointCount = 100.0;
}  // namespace

Poisson::Poisson(double lambda) : lambda_(lambda) {
  require_finite(lambda, "lambda");
  if (lambda <= 0.0) throw StatsError::invalid_parameter("lambda", "must be positive");
}

double Poisson::pdf(double x) const noexcept {
  if (x < 0.0 || std::fabs(std::floor(x) - x) > internal::kIntegerTolerance) return 0.0;
  const double k = std::floor(x);
  if (k >= kSaddlePointCount || lambda_ >= kSaddlePointCount) return internal::poisson_mass(k, lambda_);
  return std::exp((k * std::log(lambda_) - lambda_) - gamma_beta::ln_gamma(k + 1.0));
}

double Poisson::cdf(double x) const {
  if (std::isnan(x)) return x;
  if (x < 0.0) return 0.0;
  if (x == std::numeric_limits<double>::infinity()) return 1.0;
  return gamma_beta::regularized_gamma_tails(std::floor(x) + 1.0, lambda_).upper;
}

double Poisson::sf(double x) const {
  if (std::isnan(x)) return x;
  if (x < 0.0) return 1.0;
  if (x == std::numeric_limits<double>::infinity()) return 0.0;
  return gamma_beta::regularized_gamma_tails(std::floor(x) + 1.0, lambda_).lower;
}

double Poisson::ppf(double p) const {
  require_p_closed(p);
  if (std::isnan(p)) return p;
  for (int k = 0; k <= kLargestSearch; ++k) {
    if (below_quantile(*this, p, static_cast<double>(k)) == 0.0) return static_cast<double>(k);
  }
  const double top = widened_top(*this, p, lambda_ + 20.0 * std::sqrt(lambda_));
  if (top == std::numeric_limits<double>::infinity()) return top;
  return integer_from_midpoint(*this, p, ppf_bisection(*this, p, 0.0, top));
}

Poisson::Sampler::Sampler(const Poisson& d) noexcept
    : lambda_(d.lambda_), multiplied_(d.lambda_ < kLargestMultiplied) {
  if (multiplied_) {
    limit_ = std::exp(-lambda_);
    return;
  }
  b_ = 0.931 + 2.53 * std::sqrt(lambda_);
  a_ = -0.059 + 0.02483 * b_;
  log_inv_alpha_ = std::log(1.1239 + 1.1328 / (b_ - 3.4));
  v_r_ = 0.9277 - 3.6224 / (b_ - 2.0);
}

// W. Hoermann, "The transformed rejection method for generating Poisson
// random variables", Insurance: Mathematics and Economics 12 (1993),
// algorithm PTRS, for lambda of 10 or more. A uniform u in [-1/2, 1/2) maps
// to k through the inverse of the hat's cdf; most draws fall in the squeeze,
// the others are accepted on ln(v / alpha / (a / us^2 + b)) <= ln f(k), the
// mass in its saddle-point form, which keeps its digits where k ln lambda -
// ln k! would lose them (lambda of 1e12 and beyond).
double Poisson::Sampler::draw(Rng& rng) const {
  if (multiplied_) {
    double product = rng.next_f64();
    double count = 0.0;
    while (product > limit_) {
      product *= rng.next_f64();
      count += 1.0;
    }
    return count;
  }
  for (;;) {
    const double u = rng.next_f64() - 0.5;
    const double v = rng.next_f64();
    const double us = 0.5 - std::fabs(u);
    const double k = std::floor((2.0 * a_ / us + b_) * u + lambda_ + 0.43);
    if (us >= 0.07 && v <= v_r_) return k;
    if (!(k >= 0.0) || (us < 0.013 && v > us)) continue;
    if (std::log(v) + log_inv_alpha_ - std::log(a_ / (us * us) + b_) <= internal::poisson_log_mass(k, lambda_))
      return k;
  }
}

}  // namespace rovezi_rador::distributions::poisson
