/*
 * Evaluates the normal density, distribution function and quantile directly, with no iteration.
 * Normal shifts and scales by mu_ and sigma_ around approximations written once for mean 0 and
 * deviation 1. The constructor's checks let the other methods divide by sigma_ untested.
 */
#include "rovezi_rador/distributions/normal.hpp"

#include <cmath>

namespace rovezi_rador::distributions::normal {
namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrt2Pi = 2.5066282746310002;

constexpr double kA[6] = {-39.69683028665376, 220.9460984245205,  -275.9285104469687,
                          138.357751867269,   -30.66479806614716, 2.506628277459239};
constexpr double kB[5] = {-54.47609879822406, 161.5858368580409, -155.6989798598866, 66.80131188771972,
                          -13.28068155288572};
constexpr double kC[6] = {-0.007784894002430293, -0.3223964580411365, -2.400758277161838,
                          -2.549732539343734,    4.374664141464968,   2.938163982698783};
constexpr double kD[4] = {0.007784695709041462, 0.3224671290700398, 2.445134137142996, 3.754408661907416};
constexpr double kPLow = 0.02425;
constexpr double kPHigh = 0.97575;

// Takes q = sqrt(-2 ln t) for a tail probability t and returns the lower, negative quantile; the
// upper tail negates it.
double tail(double q) noexcept {
  return (((((kC[0] * q + kC[1]) * q + kC[2]) * q + kC[3]) * q + kC[4]) * q + kC[5]) /
         ((((kD[0] * q + kD[1]) * q + kD[2]) * q + kD[3]) * q + 1.0);
}

}  // namespace

double standard_cdf(double u) noexcept {
  const double w = u / kSqrt2;
  const double t = 1.0 / (1.0 + 0.3275911 * std::fabs(w));
  const double poly =
      t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))));
  const double e = 1.0 - poly * std::exp(-(w * w));
  // The polynomial is evaluated at |w|; erf is odd, so a negative w flips the sign.
  const double erf = w >= 0.0 ? e : -e;
  return (1.0 + erf) / 2.0;
}

double standard_ppf(double p) noexcept {
  if (p < kPLow) return tail(std::sqrt(-2.0 * std::log(p)));
  if (p <= kPHigh) {
    // An odd form, q times a ratio in q squared, so p = 0.5 gives exactly 0.
    const double q = p - 0.5;
    const double r = q * q;
    return (((((kA[0] * r + kA[1]) * r + kA[2]) * r + kA[3]) * r + kA[4]) * r + kA[5]) * q /
           (((((kB[0] * r + kB[1]) * r + kB[2]) * r + kB[3]) * r + kB[4]) * r + 1.0);
  }
  return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

Normal::Normal(double mu, double sigma) : mu_(mu), sigma_(sigma) {
  require_finite(mu, "mu");
  require_finite(sigma, "sigma");
  // A NaN would pass this comparison, so the finite check comes first.
  if (sigma <= 0.0) throw StatsError::invalid_parameter("sigma", "must be positive");
}

double Normal::pdf(double x) const noexcept {
  const double z = (x - mu_) / sigma_;
  return std::exp(-(z * z) / 2.0) / (sigma_ * kSqrt2Pi);
}

double Normal::cdf(double x) const noexcept { return standard_cdf((x - mu_) / sigma_); }

double Normal::ppf(double p) const {
  // standard_ppf does not check p: at 0 or 1 its tail ratio is infinity over infinity, a NaN.
  require_p_open(p);
  return mu_ + sigma_ * standard_ppf(p);
}

}  // namespace rovezi_rador::distributions::normal
