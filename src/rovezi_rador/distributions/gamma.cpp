#include "rovezi_rador/distributions/gamma.hpp"

#include <cmath>
#include <limits>

#include "rovezi_rador/internal/marsaglia_tsang.hpp"
#include "rovezi_rador/gamma_beta.hpp"

namespace rovezi_rador::distributions::gamma {
namespace {
constexpr double kLargeShape = 100.0;
}  // namespace

Gamma::Gamma(double alpha, double beta) : alpha_(alpha), beta_(beta) {
  require_finite(alpha, "alpha");
  if (alpha <= 0.0) throw StatsError::invalid_parameter("alpha", "must be positive");
  require_finite(beta, "beta");
  if (beta <= 0.0) throw StatsError::invalid_parameter("beta", "must be positive");
}

double Gamma::pdf(double x) const noexcept {
  if (x < 0.0) return 0.0;
  if (x == 0.0) {
    if (alpha_ < 1.0) return std::numeric_limits<double>::infinity();
    return alpha_ == 1.0 ? beta_ : 0.0;
  }
  // Large shapes: beta (beta x)^(alpha - 1) e^(-beta x) / Γ(alpha) through the
  // incomplete function's factor, which keeps its digits there.
  if (alpha_ >= kLargeShape) return gamma_beta::gamma_power_front(alpha_, beta_ * x) / x;
  return std::exp(((alpha_ * std::log(beta_) + (alpha_ - 1.0) * std::log(x)) - beta_ * x) -
                  gamma_beta::ln_gamma(alpha_));
}

double Gamma::cdf(double x) const {
  if (std::isnan(x)) return x;
  if (x <= 0.0) return 0.0;
  return gamma_beta::regularized_gamma_tails(alpha_, beta_ * x).lower;
}

double Gamma::ppf(double p) const {
  require_p_closed(p);
  if (std::isnan(p)) return p;
  if (p == 0.0) return 0.0;
  const double mid = ppf_bisection(*this, p, 0.0, alpha_ / beta_ + 20.0 * std::sqrt(alpha_ / (beta_ * beta_)));
  return refine_small_quantile(*this, p, mid);
}

double Gamma::variance() const noexcept {
  const double square = beta_ * beta_;
  if (std::isnormal(square) && square < std::numeric_limits<double>::infinity()) return alpha_ / square;
  return alpha_ / beta_ / beta_;  // the square of the rate over- or underflows
}

double draw(Rng& rng, double alpha, double beta) {
  if (alpha < 1.0) {
    const double x = internal::marsaglia_tsang(rng, alpha + 1.0);
    const double u = rng.next_f64();
    return x * std::pow(u, 1.0 / alpha) / beta;
  }
  return internal::marsaglia_tsang(rng, alpha) / beta;
}

}  // namespace rovezi_rador::distributions::gamma
