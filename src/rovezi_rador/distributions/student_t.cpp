#include "rovezi_rador/distributions/student_t.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "rovezi_rador/distributions/gamma.hpp"
#include "rovezi_rador/gamma_beta.hpp"

namespace rovezi_rador::distributions::student_t {
namespace {

constexpr double kBracket = 100.0;
// Doubling 100 this often passes every finite double.
constexpr int kMaxDoublings = 1100;
// From this df on the density takes Stirling's form of its Gamma ratio.
constexpr double kLargeDf = 200.0;

}  // namespace

StudentT::StudentT(double df) : df_(df) {
  if (df <= 0.0) throw StatsError::invalid_parameter("df", "must be positive");
}

double StudentT::pdf(double x) const noexcept {
  const double nu = df_;
  if (nu >= kLargeDf) {
    // ln Γ(a + 1/2) - ln Γ(a) for a = nu/2 by Stirling's form: the two terms
    // of size a ln a would cancel.
    const double a = nu / 2.0;
    const double ratio = (a - 0.5) * std::log1p(0.5 / a) - 0.5 +
                         (gamma_beta::stirling_error(a + 0.5) - gamma_beta::stirling_error(a));
    return std::exp(ratio - ((nu + 1.0) / 2.0) * std::log1p(x * x / nu)) *
           std::sqrt((nu + 1.0) / (2.0 * std::numbers::pi * nu));
  }
  return std::exp(((gamma_beta::ln_gamma((nu + 1.0) / 2.0) - gamma_beta::ln_gamma(nu / 2.0)) -
                   std::log(std::numbers::pi * nu) / 2.0) -
                  ((nu + 1.0) / 2.0) * std::log(1.0 + x * x / nu));
}

double StudentT::cdf(double x) const {
  if (std::isnan(x)) return x;
  const double y = df_ / (x * x + df_);
  if (y <= 0.0) return x >= 0.0 ? 1.0 : 0.0;
  if (y >= 1.0) return 0.5;
  // 1 - y formed directly: from y it would keep few digits at large df.
  const double i = gamma_beta::regularized_beta_tails(y, x * x / (x * x + df_), df_ / 2.0, 0.5).lower;
  return x >= 0.0 ? 1.0 - i / 2.0 : i / 2.0;
}

double StudentT::ppf(double p) const {
  require_p_closed(p);
  if (std::isnan(p)) return p;
  double half = kBracket;
  if (p > 0.0 && p < 1.0) {
    for (int i = 0; i < kMaxDoublings && (p > cdf(half) || p < cdf(-half)); ++i) half *= 2.0;
  }
  return ppf_bisection(*this, p, -half, half);
}

double StudentT::sample(Rng& rng) const {
  const double z = rng.next_normal_f64();
  const double x = gamma::draw(rng, df_ / 2.0, 0.5);
  return z / std::max(std::sqrt(x / df_), 1e-30);
}

double StudentT::variance() const noexcept {
  return df_ > 2.0 ? df_ / (df_ - 2.0) : std::numeric_limits<double>::infinity();
}

}  // namespace rovezi_rador::distributions::student_t
