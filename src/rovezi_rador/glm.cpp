#include "rovezi_rador/glm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "base/cancel.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/hypothesis.hpp"
#include "rovezi_rador/regression.hpp"
#include "voveve_zida/linalg/decomp/qr.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace rovezi_rador::glm {

using voveve_zida::tensor::Tensor;

namespace {

constexpr std::size_t kMaxIterations = 100;
constexpr double kTolerance = 1e-10;
constexpr double kRoundingUlps = 4.0;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Below this a derivative or variance counts as zero in the IRLS weights.
constexpr double kTiny = 1e-10;

double link_fn(Link l, double mu) {
  switch (l) {
    case Link::Identity: return mu;
    case Link::Logit: return std::log(mu / (1.0 - mu));
    case Link::Log: return std::log(mu);
    case Link::Inverse: return 1.0 / mu;
  }
  return mu;
}

double inverse_link(Link l, double eta) {
  switch (l) {
    case Link::Identity: return eta;
    case Link::Logit: return 1.0 / (1.0 + std::exp(-eta));
    case Link::Log: return std::exp(eta);
    case Link::Inverse: return 1.0 / eta;
  }
  return eta;
}

// dmu/deta at eta.
double link_derivative(Link l, double eta) {
  switch (l) {
    case Link::Identity: return 1.0;
    case Link::Logit: {
      const double s = 1.0 / (1.0 + std::exp(-eta));
      return s * (1.0 - s);
    }
    case Link::Log: return std::exp(eta);
    case Link::Inverse: return -1.0 / (eta * eta);
  }
  return 1.0;
}

double start_mean(Family f, double y) {
  switch (f) {
    case Family::Gaussian: return y;
    case Family::Binomial: return std::min(std::max(y, 0.01), 0.99);
    case Family::Poisson: return std::max(y, 0.1);
    case Family::Gamma: return std::max(y, 0.01);
  }
  return y;
}

double variance_fn(Family f, double mu) {
  switch (f) {
    case Family::Gaussian: return 1.0;
    case Family::Binomial: return mu * (1.0 - mu);
    case Family::Poisson: return mu;
    case Family::Gamma: return mu * mu;
  }
  return 1.0;
}

double clamp_mean(Family f, double mu) {
  switch (f) {
    case Family::Gaussian: return mu;
    case Family::Binomial: return std::min(std::max(mu, 1e-10), 0.9999999999);
    case Family::Poisson:
    case Family::Gamma: return std::max(mu, 1e-10);
  }
  return mu;
}

double unit_deviance(Family f, double y, double mu) {
  switch (f) {
    case Family::Gaussian: return (y - mu) * (y - mu);
    case Family::Binomial: {
      const double a = y > 1e-15 ? y * std::log(y / mu) : 0.0;
      const double b = 1.0 - y > 1e-15 ? (1.0 - y) * std::log((1.0 - y) / (1.0 - mu)) : 0.0;
      return 2.0 * (a + b);
    }
    case Family::Poisson: return y > 1e-15 ? 2.0 * (y * std::log(y / mu) - (y - mu)) : 2.0 * mu;
    case Family::Gamma: return 2.0 * ((y - mu) / mu - std::log(y / mu));
  }
  return 0.0;
}

double log_likelihood_term(Family f, double y, double mu) {
  switch (f) {
    case Family::Gaussian: return -0.5 * (y - mu) * (y - mu);
    case Family::Binomial: return y * std::log(mu + 1e-15) + (1.0 - y) * std::log(1.0 - mu + 1e-15);
    case Family::Poisson: return y * std::log(mu + 1e-15) - mu;
    case Family::Gamma: return -y / mu - std::log(mu);
  }
  return 0.0;
}

// sqrt(W) X: each row of the design times the root of its weight.
Tensor<double> weighted_design(const double* x, std::size_t n, std::size_t k, const std::vector<double>& w) {
  std::vector<double> scaled = voveve_zida::tensor::buffer::reserved<double>(n * k);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(k);
    const double root = std::sqrt(w[i]);
    const double* row = x + i * k;
    for (std::size_t j = 0; j < k; ++j) scaled.push_back(root * row[j]);
  }
  return Tensor<double>::from_vec_or_fault(std::move(scaled), {n, k});
}

// The weighted least-squares step: the coefficients minimising
// sum w_i (z_i - X_i . beta)^2, from the QR factorisation of sqrt(W) X. The
// normal equations X^T W X would square the condition number of the design
// (1e19 and beyond for polynomial or trending regressors).
std::vector<double> weighted_least_squares(const double* x, std::size_t n, std::size_t k,
                                           const std::vector<double>& w, const std::vector<double>& z) {
  Tensor<double> design = weighted_design(x, n, k, w);
  std::vector<double> rhs = voveve_zida::tensor::buffer::reserved<double>(n);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add();
    rhs.push_back(std::sqrt(w[i]) * z[i]);
  }
  try {
    return voveve_zida::linalg::decomp::qr::lstsq(design, Tensor<double>::from_vec_or_fault(std::move(rhs), {n}))
        .data();
  } catch (const voveve_zida::CoreError&) {
    throw StatsError::singular_matrix();
  }
}

// ilogb of a largest magnitude; 0 for none.
int exponent_of(double big) { return big > 0.0 ? std::ilogb(big) : 0; }

// Per column of a row, the largest finite magnitude so far.
void keep_largest(double* big, const double* row, std::size_t p) {
  for (std::size_t j = 0; j < p; ++j) {
    const double a = std::fabs(row[j]);
    if (std::isfinite(a)) big[j] = std::max(big[j], a);
  }
}

// The design the iterations run on: a column of ones, then each column of x
// less its mean and divided by a power of two near the largest of what is
// left, so that each non-constant column's largest magnitude lies in [1, 2).
// Its coefficients are then in the units of the linear predictor whatever the
// regressors' units or origin (a calendar year, Unix seconds, a length in
// nanometres or light years): the change test means the same for every
// regressor, the weighted least-squares problem keeps the intercept apart
// from the regressors' level, and no sum of squares leaves the double range.
// Powers of two change no digit, so regressors scaled by 2^k give the same
// unit design to the last bit.
struct UnitDesign {
  std::vector<double> x;       // n rows of k values, the first 1
  std::vector<double> centre;  // per column of x: its mean in the column's unit
  std::vector<int> exponent;   // per column of x: the unit is 2^exponent
};

// Division by 2^e: a product with 2^-e where that is a normal number (both
// round the exact quotient once), ldexp beyond.
struct PowerOfTwo {
  explicit PowerOfTwo(int e)
      : e_(e), factor_(e > -std::numeric_limits<double>::max_exponent &&
                               e <= -std::numeric_limits<double>::min_exponent + 1
                           ? std::ldexp(1.0, -e)
                           : 0.0) {}
  double divide(double v) const { return factor_ != 0.0 ? v * factor_ : std::ldexp(v, -e_); }

 private:
  int e_;
  double factor_;
};

UnitDesign unit_design(const double* src, std::size_t n, std::size_t p) {
  const std::size_t k = p + 1;
  UnitDesign u;
  u.centre.resize(p);
  u.exponent.resize(p);
  // Row by row, in four passes: each column's largest magnitude, its mean in
  // units of that (where no sum of n values overflows), the centred values
  // with their largest magnitude, and those in units of it.
  std::vector<double> big(p, 0.0), mean(p, 0.0);
  std::vector<int> outer(p);
  std::vector<PowerOfTwo> by_outer, by_inner;
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(p + 1);
    keep_largest(big.data(), src + i * p, p);
  }
  for (std::size_t j = 0; j < p; ++j) {
    outer[j] = exponent_of(big[j]);
    by_outer.emplace_back(outer[j]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(p + 1);
    for (std::size_t j = 0; j < p; ++j) mean[j] += by_outer[j].divide(src[i * p + j]);
  }
  for (std::size_t j = 0; j < p; ++j) mean[j] /= static_cast<double>(n);
  std::fill(big.begin(), big.end(), 0.0);
  u.x = voveve_zida::tensor::buffer::reserved<double>(n * k);
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(k);
    u.x.push_back(1.0);
    for (std::size_t j = 0; j < p; ++j) u.x.push_back(by_outer[j].divide(src[i * p + j]) - mean[j]);
    keep_largest(big.data(), u.x.data() + i * k + 1, p);
  }
  for (std::size_t j = 0; j < p; ++j) {
    const int inner = exponent_of(big[j]);
    by_inner.emplace_back(inner);
    u.centre[j] = std::ldexp(mean[j], -inner);
    u.exponent[j] = outer[j] + inner;
  }
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(k);
    double* row = u.x.data() + i * k + 1;
    for (std::size_t j = 0; j < p; ++j) row[j] = by_inner[j].divide(row[j]);
  }
  return u;
}

// a^T (R^T R)^-1 a = |R^-T a|^2 from the QR factors of a full-rank design:
// the variance of a combination of the coefficients (here the intercept at
// the origin of the regressors, a = (1, -centres)). The sum of squares is
// taken over a power of two near the largest term.
double inverse_gram_form(const voveve_zida::linalg::decomp::qr::QrDecomposition<double>& factors,
                         const std::vector<double>& a) {
  const std::size_t k = factors.n();
  const double* r = factors.qr().data();  // R's entries above the diagonal, row stride k
  const double* d = factors.rdiag().data();
  std::vector<double> u(k, 0.0);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < k; ++i) {
    cancel.add(i + 1);
    double sum = a[i];
    for (std::size_t l = 0; l < i; ++l) sum -= r[l * k + i] * u[l];
    u[i] = sum / d[i];
  }
  const int e = regression::largest_exponent(u.data(), k, 1);
  double sq = 0.0;
  for (const double v : u) {
    const double s = std::ldexp(v, -e);
    sq += s * s;
  }
  return std::ldexp(sq, 2 * e);
}

// Brings a value of the fit back from its units; a value the double range
// cannot hold is refused, not returned as an infinity, nor as a zero (a
// deviance of zero would claim an exact fit beside nonzero standard errors).
// A value among the subnormals is its correct rounding and is returned.
double brought_back(double unit, int exponent, const char* what) {
  const double v = std::ldexp(unit, exponent);
  if (std::isfinite(unit) && !std::isfinite(v))
    throw StatsError::refused(std::string("glm: ") + what + " lies beyond the double range");
  if (unit != 0.0 && v == 0.0) throw StatsError::refused(std::string("glm: ") + what + " lies below the double range");
  return v;
}

}  // namespace

Family parse_family(std::string_view name) {
  if (name == "gaussian") return Family::Gaussian;
  if (name == "binomial") return Family::Binomial;
  if (name == "poisson") return Family::Poisson;
  if (name == "gamma") return Family::Gamma;
  throw StatsError::unknown_name("family", name, {"gaussian", "binomial", "poisson", "gamma"});
}

Link parse_link(std::string_view name) {
  if (name == "identity") return Link::Identity;
  if (name == "logit") return Link::Logit;
  if (name == "log") return Link::Log;
  if (name == "inverse") return Link::Inverse;
  throw StatsError::unknown_name("link", name, {"identity", "logit", "log", "inverse"});
}

Link canonical_link(Family f) noexcept { return static_cast<Link>(static_cast<std::uint8_t>(f)); }

// The fit runs on the unit design (see UnitDesign) and, for the Gaussian
// family, on y divided by the power of two at or below its largest
// magnitude: the Gaussian mean has y's units under the identity link, its
// logarithm shifts by the exponent's multiple of ln 2 under the log link,
// and its reciprocal has the inverse units under the inverse link, so the
// fit in y's unit is brought back exactly (to the rounding of that shift).
// The other families' responses are counts, proportions or a mean whose
// variance is fixed by the family, and are fitted as they are.
GlmResult glm(const Tensor<double>& x, std::span<const double> y, Family family, Link link) {
  if (x.shape().size() != 2) throw StatsError::invalid_parameter("x", "must be a 2-D tensor");
  const std::size_t n = x.shape()[0], p = x.shape()[1], k = p + 1;
  if (y.size() != n) throw StatsError::length_mismatch(n, y.size());
  if (n < p + 2) throw StatsError::insufficient_data(p + 2, n);
  regression::require_finite(x.data(), "x");
  regression::require_finite(y, "y");

  const UnitDesign unit = unit_design(x.data().data(), n, p);
  const double* xd = unit.x.data();
  const int ey = family == Family::Gaussian ? regression::largest_exponent(y.data(), n, 1) : 0;
  // The exponent that brings the linear predictor back from y's unit.
  const int eta_exponent = link == Link::Identity ? ey : link == Link::Inverse ? -ey : 0;
  std::vector<double> yu = voveve_zida::tensor::buffer::reserved<double>(n);
  std::vector<double> mu(n), eta(n), w(n), z(n);
  // Every pass over the rows asks the host every run of rows.
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add();
    yu.push_back(std::ldexp(y[i], -ey));
    mu[i] = start_mean(family, yu[i]);
    eta[i] = link_fn(link, mu[i]);
  }
  std::vector<double> beta(k, 0.0);

  const auto weights = [&](bool with_response) {
    base::check_cancel();
    for (std::size_t i = 0; i < n; ++i) {
      cancel.add();
      const double d = link_derivative(link, eta[i]);
      const double v = variance_fn(family, mu[i]);
      w[i] = std::fabs(d) > kTiny && std::fabs(v) > kTiny ? d * d / v : kTiny;
      if (with_response) {
        const double dd = std::fabs(d) > kTiny ? d : kTiny;
        z[i] = eta[i] + (yu[i] - mu[i]) / dd;
      }
    }
  };

  std::size_t iterations = kMaxIterations;
  for (std::size_t it = 1; it <= kMaxIterations; ++it) {
    weights(true);
    std::vector<double> next = weighted_least_squares(xd, n, k, w, z);
    // Each coefficient multiplies a column whose largest magnitude lies in
    // [1, 2), so its change bounds the change of its term of the linear
    // predictor, in the predictor's units.
    double change = 0.0, largest = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      change = std::max(change, std::fabs(next[j] - beta[j]));
      largest = std::max(largest, std::fabs(next[j]));
    }
    // Coefficients beyond about 1e6 have units in the last place above the
    // tolerance, and the rounding of each step moves them by a few of those.
    const double rounding = kRoundingUlps * (std::nextafter(largest, kInfinity) - largest);
    const bool converged = change < kTolerance || change <= rounding;
    beta = std::move(next);
    base::check_cancel();
    for (std::size_t i = 0; i < n; ++i) {
      cancel.add(k);
      const double* row = xd + i * k;
      double e = 0.0;
      for (std::size_t j = 0; j < k; ++j) e += row[j] * beta[j];
      eta[i] = e;
      mu[i] = clamp_mean(family, inverse_link(link, e));
    }
    if (converged) {
      iterations = it;
      break;
    }
  }

  double deviance = 0.0, log_likelihood = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add();
    deviance += unit_deviance(family, yu[i], mu[i]);
    log_likelihood += log_likelihood_term(family, yu[i], mu[i]);
  }

  // The covariance at the final weights, from the triangular factor of
  // sqrt(W) X rather than X^T W X, whose condition number is the square.
  weights(false);
  using Qr = voveve_zida::linalg::decomp::qr::QrDecomposition<double>;
  const Qr factors = base::error::rewrap<StatsError>([&] { return Qr::decompose(weighted_design(xd, n, k, w)); });
  if (!factors.is_full_rank()) throw StatsError::singular_matrix();
  std::vector<double> inverse = regression::inverse_gram_diagonal(factors);
  // The intercept at the regressors' origin: the fitted one less each
  // slope times its column's centre.
  std::vector<double> origin(k, 1.0);
  double intercept = beta[0];
  for (std::size_t j = 1; j < k; ++j) {
    origin[j] = -unit.centre[j - 1];
    intercept -= beta[j] * unit.centre[j - 1];
  }
  inverse[0] = inverse_gram_form(factors, origin);
  beta[0] = link == Link::Log ? intercept + static_cast<double>(ey) * std::numbers::ln2 : intercept;

  const double phi = family == Family::Gaussian ? deviance / static_cast<double>(n - k) : 1.0;
  GlmResult r;
  for (std::size_t j = 0; j < k; ++j) {
    const double v = phi * inverse[j];
    const double se = v > 0.0 ? std::sqrt(v) : 0.0;
    const double zj = se > 0.0 ? beta[j] / se : 0.0;
    const int e = j == 0 ? eta_exponent : eta_exponent - unit.exponent[j - 1];
    r.coefficients.push_back(brought_back(beta[j], e, "a coefficient"));
    r.std_errors.push_back(brought_back(se, e, "a standard error"));
    r.z_scores.push_back(zj);
    r.p_values.push_back(hypothesis::two_sided_normal_p(std::fabs(zj)));
  }
  r.deviance = brought_back(deviance, 2 * ey, "the deviance");
  r.log_likelihood = brought_back(log_likelihood, 2 * ey, "the log-likelihood");
  r.aic = 2.0 * static_cast<double>(k) - 2.0 * r.log_likelihood;
  if (std::isfinite(r.log_likelihood) && !std::isfinite(r.aic))
    throw StatsError::refused("glm: the AIC lies beyond the double range");
  r.n_iter = iterations;
  return r;
}

}  // namespace rovezi_rador::glm
