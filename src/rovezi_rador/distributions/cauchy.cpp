#include "rovezi_rador/distributions/cauchy.hpp"

#include <cmath>
#include <numbers>

namespace rovezi_rador::distributions::cauchy {

using std::numbers::pi;

Cauchy::Cauchy(double x0, double gamma) : x0_(x0), gamma_(gamma) {
  require_finite(x0, "x0");
  require_finite(gamma, "gamma");
  if (gamma <= 0.0) throw StatsError::invalid_parameter("gamma", "scale must be positive");
}
double Cauchy::pdf(double x) const noexcept {
  const double z = (x - x0_) / gamma_;
  if (!(std::fabs(z) > 1.0)) return 1.0 / (((1.0 + z * z) * pi) * gamma_);
  // In the tails 1/z^2 (1 + 1/z^2)^-1, where z^2 would overflow first.
  const double w = 1.0 / z;
  return ((w / gamma_) * w) / ((1.0 + w * w) * pi);
}
// Below z = -1, 1/2 + atan(z)/pi is atan(-1/z)/pi, which keeps the digits of
// a lower tail that 1/2 + atan(z)/pi cancels away.
double Cauchy::cdf(double x) const noexcept {
  const double z = (x - x0_) / gamma_;
  if (z < -1.0) return std::atan(-1.0 / z) / pi;
  return 0.5 + std::atan(z) / pi;
}
// tan(pi (p - 1/2)) is -1/tan(pi p) below p = 1/4 and 1/tan(pi (1 - p)) above
// 3/4: p - 1/2 would lose the digits of a small p (1 - p is exact there).
double Cauchy::ppf(double p) const {
  require_p_open(p);
  if (p < 0.25) return x0_ - gamma_ / std::tan(pi * p);
  if (p > 0.75) return x0_ + gamma_ / std::tan(pi * (1.0 - p));
  return x0_ + gamma_ * std::tan(pi * (p - 0.5));
}
double Cauchy::sample(Rng& rng) const { return x0_ + gamma_ * std::tan(pi * (rng.next_f64() - 0.5)); }

}  // namespace rovezi_rador::distributions::cauchy
