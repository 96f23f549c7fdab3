#include "rovezi_rador/distributions/closed_form.hpp"

#include <cmath>
#include <limits>

#include "rovezi_rador/gamma_beta.hpp"

namespace rovezi_rador::distributions::closed_form {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double gamma_fn(double x) noexcept { return std::exp(gamma_beta::ln_gamma(x)); }

}  // namespace

Exponential::Exponential(double lambda) : lambda_(lambda) {
  require_finite(lambda, "lambda");
  if (lambda <= 0.0) throw StatsError::invalid_parameter("lambda", "must be positive");
}
double Exponential::pdf(double x) const noexcept { return x < 0.0 ? 0.0 : lambda_ * std::exp(-lambda_ * x); }
double Exponential::cdf(double x) const noexcept { return x < 0.0 ? 0.0 : 1.0 - std::exp(-lambda_ * x); }
double Exponential::ppf(double p) const {
  require_p_upper_open(p);
  return -std::log(1.0 - p) / lambda_;
}
double Exponential::sample(Rng& rng) const { return -std::log(1.0 - rng.next_f64()) / lambda_; }

Uniform::Uniform(double a, double b) : a_(a), b_(b) {
  if (!std::isfinite(a) || !std::isfinite(b)) throw StatsError::invalid_parameter("a, b", "must be finite");
  if (a >= b) throw StatsError::invalid_parameter("a, b", "requires a < b");
}
double Uniform::pdf(double x) const noexcept {
  if (std::isnan(x)) return x;
  return a_ <= x && x <= b_ ? 1.0 / (b_ - a_) : 0.0;
}
double Uniform::cdf(double x) const noexcept {
  if (x < a_) return 0.0;
  if (x > b_) return 1.0;
  return (x - a_) / (b_ - a_);
}
double Uniform::mean() const noexcept {
  const double m = (a_ + b_) / 2.0;
  return std::isfinite(m) ? m : a_ / 2.0 + b_ / 2.0;  // a + b overflows
}
double Uniform::ppf(double p) const {
  require_p_closed(p);
  return a_ + p * (b_ - a_);
}

Laplace::Laplace(double mu, double b) : mu_(mu), b_(b) {
  require_finite(mu, "mu");
  require_finite(b, "b");
  if (b <= 0.0) throw StatsError::invalid_parameter("b", "scale must be positive");
}
double Laplace::pdf(double x) const noexcept { return (0.5 / b_) * std::exp(-std::fabs(x - mu_) / b_); }
double Laplace::cdf(double x) const noexcept {
  if (x < mu_) return std::exp((x - mu_) / b_) / 2.0;
  return 1.0 - std::exp(-(x - mu_) / b_) / 2.0;
}
double Laplace::ppf(double p) const {
  require_p_open(p);
  if (p < 0.5) return mu_ + b_ * std::log(2.0 * p);
  return mu_ - b_ * std::log(2.0 * (1.0 - p));
}
double Laplace::sample(Rng& rng) const {
  const double u = rng.next_f64() - 0.5;
  const double sign = u < 0.0 ? -1.0 : 1.0;
  return mu_ - (b_ * sign) * std::log(1.0 - 2.0 * std::fabs(u));
}

Pareto::Pareto(double alpha, double x_m) : alpha_(alpha), x_m_(x_m) {
  require_finite(alpha, "alpha");
  if (alpha <= 0.0) throw StatsError::invalid_parameter("alpha", "shape must be positive");
  require_finite(x_m, "x_m");
  if (x_m <= 0.0) throw StatsError::invalid_parameter("x_m", "scale must be positive");
}
double Pareto::pdf(double x) const noexcept {
  if (x < x_m_) return 0.0;
  return alpha_ * std::pow(x_m_, alpha_) / std::pow(x, alpha_ + 1.0);
}
double Pareto::cdf(double x) const noexcept { return x < x_m_ ? 0.0 : 1.0 - std::pow(x_m_ / x, alpha_); }
double Pareto::ppf(double p) const {
  require_p_upper_open(p);
  return x_m_ / std::pow(1.0 - p, 1.0 / alpha_);
}
double Pareto::sample(Rng& rng) const { return x_m_ / std::pow(1.0 - rng.next_f64(), 1.0 / alpha_); }
double Pareto::mean() const noexcept {
  if (alpha_ <= 1.0) return kInf;
  const double m = alpha_ * x_m_ / (alpha_ - 1.0);
  if (m < kInf) return m;
  return x_m_ * (alpha_ / (alpha_ - 1.0));  // alpha x_m overflows
}
double Pareto::variance() const noexcept {
  if (alpha_ <= 2.0) return kInf;
  const double num = x_m_ * x_m_ * alpha_, den = ((alpha_ - 1.0) * (alpha_ - 1.0)) * (alpha_ - 2.0);
  if (std::isnormal(num) && std::isnormal(den) && num < kInf && den < kInf) return num / den;
  // A product over- or underflows: the scale over alpha - 1 first.
  const double r = x_m_ / (alpha_ - 1.0);
  return r * r * (alpha_ / (alpha_ - 2.0));
}

Weibull::Weibull(double k, double lambda) : k_(k), lambda_(lambda) {
  require_finite(k, "k");
  if (k <= 0.0) throw StatsError::invalid_parameter("k", "shape must be positive");
  require_finite(lambda, "lambda");
  if (lambda <= 0.0) throw StatsError::invalid_parameter("lambda", "scale must be positive");
}
double Weibull::pdf(double x) const noexcept {
  if (x < 0.0) return 0.0;
  if (x == 0.0) {
    if (k_ < 1.0) return kInf;
    return k_ == 1.0 ? 1.0 / lambda_ : 0.0;
  }
  const double r = x / lambda_;
  return (k_ / lambda_) * std::pow(r, k_ - 1.0) * std::exp(-std::pow(r, k_));
}
double Weibull::cdf(double x) const noexcept { return x < 0.0 ? 0.0 : 1.0 - std::exp(-std::pow(x / lambda_, k_)); }
double Weibull::ppf(double p) const {
  require_p_upper_open(p);
  return lambda_ * std::pow(-std::log(1.0 - p), 1.0 / k_);
}
double Weibull::sample(Rng& rng) const { return lambda_ * std::pow(-std::log(1.0 - rng.next_f64()), 1.0 / k_); }
double Weibull::mean() const noexcept { return lambda_ * gamma_fn(1.0 + 1.0 / k_); }
double Weibull::variance() const noexcept {
  const double g1 = gamma_fn(1.0 + 1.0 / k_);
  const double spread = gamma_fn(1.0 + 2.0 / k_) - g1 * g1;
  const double v = lambda_ * lambda_ * spread;
  if (v < kInf || !(spread < kInf)) return v;
  return lambda_ * (lambda_ * spread);  // the square of the scale overflows
}

}  // namespace rovezi_rador::distributions::closed_form
