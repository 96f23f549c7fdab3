#include "rovezi_rador/glm.hpp"

#include <algorithm>
#include <cmath>

#include "base/cancel.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/hypothesis.hpp"
#include "rovezi_rador/regression.hpp"
#include "voveve_zida/linalg/decomp/lu.hpp"
#include "voveve_zida/linalg/decomp/qr.hpp"

namespace rovezi_rador::glm {

using voveve_zida::tensor::Tensor;

namespace {

constexpr std::size_t kMaxIterations = 100;
constexpr double kTolerance = 1e-10;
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

// X^T W X (k × k) and, when z is given, X^T W z, accumulated row by row.
void weighted_normal_equations(const double* x, std::size_t n, std::size_t k, const std::vector<double>& w,
                               const std::vector<double>* z, std::vector<double>& a, std::vector<double>& b) {
  a.assign(k * k, 0.0);
  b.assign(k, 0.0);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(k * k / 2 + k);
    const double* row = x + i * k;
    const double wi = w[i];
    for (std::size_t r = 0; r < k; ++r) {
      const double wr = wi * row[r];
      double* arow = a.data() + r * k;
      // Upper triangle only; mirrored below.
      for (std::size_t c = r; c < k; ++c) arow[c] += wr * row[c];
      if (z) b[r] += wr * (*z)[i];
    }
  }
  for (std::size_t r = 0; r < k; ++r)
    for (std::size_t c = 0; c < r; ++c) a[r * k + c] = a[c * k + r];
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
  std::vector<double> mu(n), eta(n), w(n), z(n), a, b;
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
    weighted_normal_equations(xd, n, k, w, &z, a, b);
    std::vector<double> next;
    try {
      next = voveve_zida::linalg::decomp::qr::lstsq(Tensor<double>::from_vec(a, {k, k}),
                                                    Tensor<double>::from_vec(b, {k}))
                 .data();
    } catch (const voveve_zida::CoreError&) {
      throw StatsError::singular_matrix();
    }
    double change = 0.0;
    for (std::size_t j = 0; j < k; ++j) change = std::max(change, std::fabs(next[j] - beta[j]));
    const bool converged = change < kTolerance;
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
  weighted_normal_equations(xd, n, k, w, nullptr, a, b);
  std::vector<double> inverse;
  try {
    inverse = voveve_zida::linalg::inv(Tensor<double>::from_vec(a, {k, k})).data();
  } catch (const voveve_zida::CoreError&) {
    throw StatsError::singular_matrix();
  }
  const double phi = family == Family::Gaussian ? r.deviance / static_cast<double>(n - k) : 1.0;
  r.coefficients = beta;
  for (std::size_t j = 0; j < k; ++j) {
    const double v = phi * inverse[j * k + j];
    const double se = v > 0.0 ? std::sqrt(v) : 0.0;
    const double zj = se > 0.0 ? beta[j] / se : 0.0;
    r.std_errors.push_back(se);
    r.z_scores.push_back(zj);
    r.p_values.push_back(hypothesis::two_sided_normal_p(std::fabs(zj)));
  }
  return r;
}

}  // namespace rovezi_rador::glm
