#include "rovezi_rador/glm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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

// The diagonal of (X^T W X)^-1 at the final weights, from the triangular
// factor of sqrt(W) X for the same reason.
std::vector<double> inverse_information_diagonal(const double* x, std::size_t n, std::size_t k,
                                                 const std::vector<double>& w) {
  using Qr = voveve_zida::linalg::decomp::qr::QrDecomposition<double>;
  const Qr factors = base::error::rewrap<StatsError>([&] { return Qr::decompose(weighted_design(x, n, k, w)); });
  if (!factors.is_full_rank()) throw StatsError::singular_matrix();
  return regression::inverse_gram_diagonal(factors);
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

GlmResult glm(const Tensor<double>& x, std::span<const double> y, Family family, Link link) {
  if (x.shape().size() != 2) throw StatsError::invalid_parameter("x", "must be a 2-D tensor");
  const std::size_t n = x.shape()[0], p = x.shape()[1], k = p + 1;
  if (y.size() != n) throw StatsError::length_mismatch(n, y.size());
  if (n < p + 2) throw StatsError::insufficient_data(p + 2, n);

  const Tensor<double> design = regression::with_intercept(x);
  const double* xd = design.data().data();
  std::vector<double> mu(n), eta(n), w(n), z(n);
  // Every pass over the rows asks the host every run of rows.
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add();
    mu[i] = start_mean(family, y[i]);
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
        z[i] = eta[i] + (y[i] - mu[i]) / dd;
      }
    }
  };

  std::size_t iterations = kMaxIterations;
  for (std::size_t it = 1; it <= kMaxIterations; ++it) {
    weights(true);
    std::vector<double> next = weighted_least_squares(xd, n, k, w, z);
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

  GlmResult r;
  r.deviance = 0.0;
  r.log_likelihood = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add();
    r.deviance += unit_deviance(family, y[i], mu[i]);
    r.log_likelihood += log_likelihood_term(family, y[i], mu[i]);
  }
  r.aic = 2.0 * static_cast<double>(k) - 2.0 * r.log_likelihood;
  r.n_iter = iterations;

  weights(false);
  const std::vector<double> inverse = inverse_information_diagonal(xd, n, k, w);
  const double phi = family == Family::Gaussian ? r.deviance / static_cast<double>(n - k) : 1.0;
  r.coefficients = beta;
  for (std::size_t j = 0; j < k; ++j) {
    const double v = phi * inverse[j];
    const double se = v > 0.0 ? std::sqrt(v) : 0.0;
    const double zj = se > 0.0 ? beta[j] / se : 0.0;
    r.std_errors.push_back(se);
    r.z_scores.push_back(zj);
    r.p_values.push_back(hypothesis::two_sided_normal_p(std::fabs(zj)));
  }
  return r;
}

}  // namespace rovezi_rador::glm
