#include "rovezi_rador/distributions/beta.hpp"

#include <cmath>
#include <limits>

#include "rovezi_rador/distributions/gamma.hpp"
#include "rovezi_rador/gamma_beta.hpp"

namespace rovezi_rador::distributions::beta {
namespace {

// (s - 1) ln v, taking the exponent 0 as contributing nothing even where ln v is -inf.
double weighted_log(double s, double v) noexcept { return s == 1.0 ? 0.0 : (s - 1.0) * std::log(v); }

}  // namespace

Beta::Beta(double alpha, double beta) : alpha_(alpha), beta_(beta) {
  require_finite(alpha, "alpha");
  if (alpha <= 0.0) throw StatsError::invalid_parameter("alpha", "must be positive");
  require_finite(beta, "beta");
  if (beta <= 0.0) throw StatsError::invalid_parameter("beta", "must be positive");
}

double Beta::pdf(double x) const noexcept {
  if (x < 0.0 || x > 1.0) return 0.0;
  if (x > 0.0 && x < 1.0 && gamma_beta::beta_power_front_is_stirling(alpha_, beta_)) {
    const double y = 1.0 - x;
    const double front = gamma_beta::beta_power_front(x, y, alpha_, beta_);
    if (std::isnormal(front) && std::isnormal(x * y)) return front / (x * y);
    // The factor underflows where the density need not (x^alpha against x).
    return std::exp((gamma_beta::beta_log_power_front(x, y, alpha_, beta_) - std::log(x)) - std::log1p(-x));
  }
  return std::exp((weighted_log(alpha_, x) + weighted_log(beta_, 1.0 - x)) - gamma_beta::ln_beta(alpha_, beta_));
}

double Beta::cdf(double x) const {
  if (std::isnan(x)) return x;
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  return gamma_beta::regularized_beta_tails(x, 1.0 - x, alpha_, beta_).lower;
}

double Beta::sf(double x) const {
  if (std::isnan(x)) return x;
  if (x <= 0.0) return 1.0;
  if (x >= 1.0) return 0.0;
  return gamma_beta::regularized_beta_tails(x, 1.0 - x, alpha_, beta_).upper;
}

double Beta::ppf(double p) const {
  require_p_closed(p);
  if (std::isnan(p)) return p;
  if (p == 0.5 && alpha_ == beta_) return 0.5;  // the centre of a symmetric distribution
  const double mid = ppf_bisection(*this, p, 0.0, 1.0);
  // Above 1/2 the doubles are 2^-53 apart or closer, far below the bisection's
  // width: a huge first shape puts the quantile within 1e-15 of 1.
  if (mid >= 0.5 && p > 0.0 && p < 1.0) return refine_to_neighbours(*this, p, mid, 0.0, 1.0);
  return refine_small_quantile(*this, p, mid);
}

double Beta::sample(Rng& rng) const {
  const double x = gamma::draw(rng, alpha_, 1.0);
  const double y = gamma::draw(rng, beta_, 1.0);
  return x / (x + y);
}

double Beta::mean() const noexcept {
  const double s = alpha_ + beta_;
  if (s < std::numeric_limits<double>::infinity()) return alpha_ / s;
  return 1.0 / (1.0 + beta_ / alpha_);  // alpha + beta overflows
}

double Beta::variance() const noexcept {
  const double s = alpha_ + beta_;
  const double num = alpha_ * beta_, den = (s * s) * (s + 1.0);
  if (std::isnormal(num) && std::isnormal(den)) return num / den;
  // A product over- or underflows: the shares of each shape first.
  const double a = alpha_ < beta_ ? alpha_ / (alpha_ + beta_) : 1.0 / (1.0 + beta_ / alpha_);
  const double b = beta_ < alpha_ ? beta_ / (alpha_ + beta_) : 1.0 / (1.0 + alpha_ / beta_);
  return a * b / (s + 1.0);
}

}  // namespace rovezi_rador::distributions::beta
