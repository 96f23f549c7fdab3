#include "rovezi_rador/distributions/log_normal.hpp"

#include <cmath>
#include <limits>

namespace rovezi_rador::distributions::log_normal {

double LogNormal::pdf(double x) const noexcept {
  if (x <= 0.0) return 0.0;
  const double ln_x = std::log(x);
  const double z = (ln_x - mu_) / sigma_;
  const double exponent = -(z * z) / 2.0;
  const double scale = (x * sigma_) * 2.5066282746310002;
  if (exponent > -700.0 && std::isnormal(scale) && scale < std::numeric_limits<double>::infinity()) {
    return std::exp(exponent) / scale;
  }
  // The exponential or the scale under- or overflows where their ratio need
  // not (a tiny x against a large mu): one exponential of the logarithms.
  return std::exp((exponent - ln_x) - std::log(sigma_ * 2.5066282746310002));
}

double LogNormal::cdf(double x) const noexcept { return x <= 0.0 ? 0.0 : normal_.cdf(std::log(x)); }

double LogNormal::ppf(double p) const { return std::exp(normal_.ppf(p)); }

double LogNormal::sample(Rng& rng) const { return std::exp(mu_ + sigma_ * rng.next_normal_f64()); }

double LogNormal::mean() const noexcept { return std::exp(mu_ + sigma_ * sigma_ / 2.0); }

double LogNormal::variance() const noexcept {
  const double s2 = sigma_ * sigma_;
  const double v = std::expm1(s2) * std::exp(2.0 * mu_ + s2);
  if (std::isnormal(v) && v < std::numeric_limits<double>::infinity()) return v;
  // A factor over- or underflows while the product need not: one exponential
  // of the summed logarithms, ln(e^s2 - 1) = s2 + ln(1 - e^-s2).
  return std::exp(2.0 * mu_ + 2.0 * s2 + std::log(-std::expm1(-s2)));
}

}  // namespace rovezi_rador::distributions::log_normal
