#include "rovezi_rador/gamma_beta.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "rovezi_rador/error.hpp"

namespace rovezi_rador::gamma_beta {
namespace {

constexpr double kLanczos[9] = {
    0.9999999999998099,  676.5203681218851,   -1259.1392167224028,
    771.3234287776531,   -176.6150291621406,  12.507343278686905,
    -0.13857109526572012, 9.984369578019572e-06, 1.5056327351493116e-07,
};
constexpr double kLnSqrtTwoPi = 0.9189385332046728;
constexpr double kEps = 2.220446049250313e-16;
constexpr double kFpMin = 1e-30;
constexpr double kBig = 1.0 / 1e-30;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The iteration limit for parameters of this size; 200 for a NaN.
std::size_t iteration_limit(double a, double b) noexcept {
  const double scale = std::max(std::fabs(a), std::fabs(b));
  if (std::isnan(a) || std::isnan(b)) return kBaseIterations;
  const double grown = static_cast<double>(kBaseIterations) + 10.0 * std::sqrt(scale);
  if (!(grown < static_cast<double>(kMaxIterations))) return kMaxIterations;
  return static_cast<std::size_t>(grown);
}

// The limit an iteration over (x, a, b) uses: a NaN argument would never meet
// the stopping test, so it stops at the base limit.
std::size_t limit_for(double x, double a, double b) noexcept {
  if (std::isnan(x)) return kBaseIterations;
  return iteration_limit(a, b);
}

struct Outcome {
  double value;
  std::size_t failed_at;  // 0 when converged, else the limit reached
};

// The modified Lentz evaluation of the continued fraction of I_x(a, b). The
// floors are one-sided: anything below 1e-30, negatives included, becomes 1e-30.
Outcome beta_cf_impl(double x, double a, double b) noexcept {
  const double ln_b = ln_beta(a, b);
  const double front = std::exp((std::log(1.0 - x) * b + std::log(x) * a) - ln_b);
  const double f = front / a;
  const double qab = a + b;
  double c = 1.0;
  double d = 1.0 / std::max(1.0 - (x * qab) / (a + 1.0), kFpMin);
  double h = d;
  const std::size_t limit = limit_for(x, a, b);
  for (std::size_t i = 1; i <= limit; ++i) {
    const double m = static_cast<double>(i);
    const double m2 = m + m;
    const double aa = (((b - m) * m) * x) / ((m2 + a - 1.0) * (m2 + a));
    d = 1.0 / std::max(1.0 + aa * d, kFpMin);
    c = std::max(1.0 + aa / c, kFpMin);
    h = (h * d) * c;
    const double ao = ((m + qab) * (a + m)) * (-x) / ((m2 + a + 1.0) * (m2 + a));
    d = 1.0 / std::max(1.0 + ao * d, kFpMin);
    c = std::max(1.0 + ao / c, kFpMin);
    const double del = c * d;
    h = h * del;
    if (std::fabs(del - 1.0) < kEps) return {f * h, 0};
  }
  return {kNaN, limit};
}

Outcome regularized_beta_impl(double x, double a, double b) noexcept {
  if (x <= 0.0) return {0.0, 0};
  if (x >= 1.0) return {1.0, 0};
  if (x > (1.0 + a) / ((a + b) + 2.0)) {
    const Outcome o = beta_cf_impl(1.0 - x, b, a);
    return o.failed_at ? o : Outcome{1.0 - o.value, 0};
  }
  return beta_cf_impl(x, a, b);
}

Outcome regularized_gamma_p_impl(double a, double x) noexcept {
  if (x < 0.0 || x == 0.0) return {0.0, 0};
  // Neither recurrence settles at an infinite x, where P is 1.
  if (x == std::numeric_limits<double>::infinity()) return {1.0, 0};
  const double gln = ln_gamma(a);
  // The series runs only for x < a + 1, and the continued fraction converges
  // the faster the further x lies above a: the shape alone sets the work.
  const std::size_t limit = limit_for(x, a, a);
  if (x < a + 1.0) {
    double ap = a;
    double del = 1.0 / a;
    double sum = del;
    for (std::size_t i = 0; i < limit; ++i) {
      ap = ap + 1.0;
      del = (del * x) / ap;
      sum = sum + del;
      if (std::fabs(sum) * kEps > std::fabs(del)) return {std::exp((std::log(x) * a - x) - gln) * sum, 0};
    }
    return {kNaN, limit};
  }
  // The continued fraction of Q = 1 - P; here the floors test the magnitude.
  double bb = (x + 1.0) - a;
  double c = kBig;
  double d = 1.0 / bb;
  double h = d;
  for (std::size_t i = 1; i <= limit; ++i) {
    const double fi = static_cast<double>(i);
    const double an = (fi - a) * (-fi);
    bb = bb + 2.0;
    const double v = an * d + bb;
    d = std::fabs(v) < kFpMin ? kBig : 1.0 / v;
    const double w = bb + an / c;
    c = std::fabs(w) < kFpMin ? kFpMin : w;
    const double del = c * d;
    h = h * del;
    if (std::fabs(del - 1.0) < kEps) return {1.0 - std::exp((std::log(x) * a - x) - gln) * h, 0};
  }
  return {kNaN, limit};
}

double value_or_throw(const Outcome& o) {
  if (o.failed_at) throw StatsError::convergence_failure(o.failed_at);
  return o.value;
}

}  // namespace

double ln_gamma(double z) noexcept {
  const double x = z - 1.0;
  const double t = (x + 7.0) + 0.5;
  double s = kLanczos[0];
  for (int i = 1; i <= 8; ++i) s = s + kLanczos[i] / (x + static_cast<double>(i));
  return (((x + 0.5) * std::log(t) + kLnSqrtTwoPi) - t) + std::log(s);
}

double ln_beta(double a, double b) noexcept { return (ln_gamma(b) + ln_gamma(a)) - ln_gamma(a + b); }

double beta_cf(double x, double a, double b) { return value_or_throw(beta_cf_impl(x, a, b)); }

double regularized_beta(double x, double a, double b) { return value_or_throw(regularized_beta_impl(x, a, b)); }

double regularized_gamma_p(double a, double x) { return value_or_throw(regularized_gamma_p_impl(a, x)); }

double regularized_beta_or_nan(double x, double a, double b) noexcept { return regularized_beta_impl(x, a, b).value; }

double regularized_gamma_p_or_nan(double a, double x) noexcept { return regularized_gamma_p_impl(a, x).value; }

}  // namespace rovezi_rador::gamma_beta
