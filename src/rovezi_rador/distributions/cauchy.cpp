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
  return 1.0 / (((1.0 + z * z) * pi) * gamma_);
}
double Cauchy::cdf(double x) const noexcept { return 0.5 + std::atan((x - x0_) / gamma_) / pi; }
double Cauchy::ppf(double p) const {
  require_p_open(p);
  return x0_ + gamma_ * std::tan(pi * (p - 0.5));
}
double Cauchy::sample(Rng& rng) const { return x0_ + gamma_ * std::tan(pi * (rng.next_f64() - 0.5)); }

}  // namespace rovezi_rador::distributions::cauchy
