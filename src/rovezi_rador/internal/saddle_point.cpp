#include "rovezi_rador/internal/saddle_point.hpp"

#include <cmath>
#include <limits>

#include "rovezi_rador/gamma_beta.hpp"

namespace rovezi_rador::internal {
namespace {

constexpr double kLnTwoPi = 1.8378770664093453;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// x ln(x/m) + m - x >= 0, the deviance of a count x from its mean m, with
// d = x - m passed in (formed where it keeps its digits).
double deviance(double x, double m, double d) noexcept {
  if (x == 0.0) return m;
  const double t = d / m;
  // (1 + t) ln(1 + t) - t, which keeps its digits near t = 0 in this form.
  if (std::fabs(t) < 1.0) return m * ((1.0 + t) * gamma_beta::log1pmx(t) + t * t);
  const double ratio = x / m;
  if (std::isnormal(ratio)) return x * std::log(ratio) + m - x;
  // x/m below the normal doubles (a tiny real count, such as a NegativeBinomial
  // r of 1e-300, beside a large mean): the logarithms apart.
  return x * (std::log(x) - std::log(m)) + m - x;
}

}  // namespace

double log_count_product(double k, double j, double n) noexcept {
  // The smaller count over n is at most 1/2, where ln(1 - t) keeps its digits;
  // k/n itself near 1 would keep only those that survive its rounding.
  return k <= j ? std::log(k) + std::log1p(-k / n) : std::log(j) + std::log1p(-j / n);
}

double binomial_mass(double k, double n, double p, double q) noexcept { return binomial_mass_split(k, n - k, p, q); }

double binomial_log_mass_split(double k, double j, double p, double q) noexcept {
  const double n = k + j;
  if (p == 0.0) return k == 0.0 ? 0.0 : -kInfinity;
  if (q == 0.0) return j == 0.0 ? 0.0 : -kInfinity;
  if (k == 0.0) return p < q ? n * std::log1p(-p) : n * std::log(q);
  if (j == 0.0) return q < p ? n * std::log1p(-q) : n * std::log(p);
  using gamma_beta::stirling_error;
  // The offset d = k - n p to the last digit: far out its rounding moves both
  // deviances by d / var times itself (at counts of 1e12, 37 deviations out,
  // a rounding of 1e-4 moves the mass by 2e-9). n = k + j and n p are carried
  // with their rounding errors (a real count beside a whole one rounds their
  // sum); k - n p is then exact near the mean.
  const double n_part = n - k;
  const double n_error = (k - (n - n_part)) + (j - n_part);  // k + j = n + n_error exactly
  const double np = n * p;
  const double np_error = std::fma(n, p, -np) + n_error * p;
  const double d = (k - np) - np_error;
  const double lc = (stirling_error(n) - stirling_error(k) - stirling_error(j)) - deviance(k, n * p, d) -
                    deviance(j, n * q, -d);
  return lc - 0.5 * (kLnTwoPi + log_count_product(k, j, n));
}

double binomial_mass_split(double k, double j, double p, double q) noexcept {
  return std::exp(binomial_log_mass_split(k, j, p, q));
}

double poisson_mass(double k, double lambda) noexcept {
  if (k == 0.0) return std::exp(-lambda);
  return std::exp(-gamma_beta::stirling_error(k) - deviance(k, lambda, k - lambda)) / std::sqrt(2.0 * 3.141592653589793 * k);
}

double poisson_log_mass(double k, double lambda) noexcept {
  if (k == 0.0) return -lambda;
  return -gamma_beta::stirling_error(k) - deviance(k, lambda, k - lambda) - 0.5 * (kLnTwoPi + std::log(k));
}

}  // namespace rovezi_rador::internal
