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

double Poisson::sample(Rng& rng) const {
  if (lambda_ < kLargestMultiplied) {
    const double limit = std::exp(-lambda_);
    double product = rng.next_f64();
    double count = 0.0;
    while (product > limit) {
      product *= rng.next_f64();
      count += 1.0;
    }
    return count;
  }
  return std::max(std::round(lambda_ + std::sqrt(lambda_) * rng.next_normal_f64()), 0.0);
}

}  // namespace rovezi_rador::distributions::poisson
