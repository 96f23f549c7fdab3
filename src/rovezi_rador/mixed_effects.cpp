/*
 * Fits a linear mixed model by alternating two estimates until they settle. lmm checks its input,
 * rescales y and takes a plain least-squares fit as the first beta. Each pass then finds every
 * non-empty group's effects and their covariance through inv_spd, refits beta on y less those
 * effects, and renews the variances that the next pass divides by. The loop ends on a small change
 * in the log-likelihood or at max_iter, and the results are brought back to the units of y.
 * design_from_columns separately lays columns out as a row-major matrix.
 */
#include "rovezi_rador/mixed_effects.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "rovezi_rador/error.hpp"
#include "rovezi_rador/regression.hpp"
#include "voveve_zida/linalg/decomp/qr.hpp"

namespace rovezi_rador::mixed_effects {

using voveve_zida::tensor::Tensor;

namespace {

constexpr double kLn2Pi = 1.8378770664093453;
// Serves both as the lower bound of the variances, which are divided by and passed to log, and as
// the smallest Cholesky diagonal entry that inv_spd divides a later row by.
constexpr double kFloor = 1e-15;

// Every CoreError from the solve leaves as SingularMatrix, so callers of lmm see a StatsError for
// a rank-deficient x.
std::vector<double> least_squares(const Tensor<double>& x, std::span<const double> y) {
  try {
    return voveve_zida::linalg::decomp::qr::lstsq(x, Tensor<double>::from_slice(y, {y.size()})).data();
  } catch (const voveve_zida::CoreError&) {
    throw StatsError::singular_matrix();
  }
}

double dot(const double* a, const double* b, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// Has to run before shape()[1] is read, since a tensor of fewer dimensions has no such entry.
void require_matrix(const Tensor<double>& t, std::string_view name) {
  if (t.shape().size() != 2) throw StatsError::invalid_parameter(name, "must be a 2-D tensor");
}

}  // namespace

// Builds the lower factor L with a = L L^T row by row, then finds the inverse one column at a time
// from two triangular solves. For q = 1 and a = 4, L is 2, the forward solve gives 0.5 and the
// backward solve 0.25.
std::vector<double> inv_spd(std::span<const double> a, std::size_t q) {
  if (q == 0) return {};
  std::vector<double> l(q * q, 0.0);
  for (std::size_t k = 0; k < q; ++k) {
    for (std::size_t c = 0; c <= k; ++c) {
      double v = a[k * q + c];
      for (std::size_t m = 0; m < c; ++m) v -= l[k * q + m] * l[c * q + m];
      if (c == k) {
        // A pivot that rounding left at or just below zero gets one nudge: -4e-11 becomes 6e-11
        // and passes, while -1e-6 stays negative and is refused.
        if (v <= 0.0) v += 1e-10;
        if (v <= 0.0) throw StatsError::singular_matrix();
        l[k * q + k] = std::sqrt(v);
      } else {
        // A positive pivot can still have a root too small to divide by, so it is refused before
        // it blows up the entries below it.
        if (std::fabs(l[c * q + c]) < kFloor) throw StatsError::singular_matrix();
        l[k * q + c] = v / l[c * q + c];
      }
    }
  }
  std::vector<double> inv(q * q), col(q);
  for (std::size_t j = 0; j < q; ++j) {
    // L u = e_j, then L^T x = u.
    for (std::size_t i = 0; i < q; ++i) {
      double v = i == j ? 1.0 : 0.0;
      for (std::size_t m = 0; m < i; ++m) v -= l[i * q + m] * col[m];
      col[i] = v / l[i * q + i];
    }
    // The index is unsigned, so the test comes before the decrement: the body sees q-1 down to 0
    // and stops without wrapping. col is overwritten in place, as entries above i already hold x.
    for (std::size_t i = q; i-- > 0;) {
      double v = col[i];
      for (std::size_t m = i + 1; m < q; ++m) v -= l[m * q + i] * col[m];
      col[i] = v / l[i * q + i];
    }
    for (std::size_t i = 0; i < q; ++i) inv[i * q + j] = col[i];
  }
  return inv;
}

LmmResult lmm(std::span<const double> y, const Tensor<double>& x, std::span<const std::uint64_t> groups, double tol,
              const Tensor<double>* z_given, std::size_t max_iter) {
  const std::size_t n = y.size();
  // Comes first because max_element below is dereferenced and needs at least one label.
  if (n == 0) throw StatsError::empty_input();
  require_matrix(x, "x");
  if (x.shape()[0] != n) throw StatsError::length_mismatch(n, x.shape()[0]);
  if (groups.size() != n) throw StatsError::length_mismatch(n, groups.size());
  const std::size_t p = x.shape()[1];
  if (n <= p) throw StatsError::insufficient_data(p + 1, n);
  if (z_given) {
    require_matrix(*z_given, "z");
    if (z_given->shape()[0] != n) throw StatsError::length_mismatch(n, z_given->shape()[0]);
  }
  // G groups for labels up to the largest; a label of n or more names more
  // groups than there are observations and would allocate without bound.
  const std::uint64_t largest = *std::max_element(groups.begin(), groups.end());
  if (largest >= n)
    throw StatsError::invalid_parameter("groups", "group labels must be 0-based contiguous integers");
  // Labels 0, 2, 2 give three groups, with group 1 empty. The check above keeps g_count at or
  // below n and each label a valid index into members.
  const std::size_t g_count = static_cast<std::size_t>(largest) + 1;
  regression::require_finite(y, "y");
  regression::require_finite(x.data(), "x");
  if (z_given) regression::require_finite(z_given->data(), "z");

  // Declared outside the branch because zd points into it for the rest of the fit.
  std::vector<double> ones;
  const double* zd;
  std::size_t q;
  if (z_given) {
    zd = z_given->data().data();
    q = z_given->shape()[1];
  } else {
    ones.assign(n, 1.0);
    zd = ones.data();
    q = 1;
  }
  const double* xd = x.data().data();
  // Lists each group's rows, so a pass visits every observation once instead of scanning all n for
  // each group.
  std::vector<std::vector<std::size_t>> members(g_count);
  for (std::size_t i = 0; i < n; ++i) members[groups[i]].push_back(i);

  double sum = 0.0;
  for (double v : y) sum += v;
  const double ybar = sum / static_cast<double>(n);
  double s2 = 0.0;
  for (double v : y) s2 += (v - ybar) * (v - ybar);
  s2 /= static_cast<double>(n);
  // The iterations run on y divided by the power of two at or below its
  // standard deviation, and the results are scaled back at the end: the
  // variance floors are fractions of y's own variance, and y scaled by 2^k
  // gives the same iterations.
  const int unit = s2 > 0.0 && std::isfinite(s2) ? std::ilogb(std::sqrt(s2)) : 0;
  // For a variance of 100 the deviation is 10 and unit is 3: y is divided by 8 and the variance by
  // 64, giving 1.5625. The vector must outlive the loop, since y becomes a view of it. Constant y
  // has unit 0 and is left alone.
  std::vector<double> y_scaled;
  if (unit != 0) {
    y_scaled.resize(n);
    for (std::size_t i = 0; i < n; ++i) y_scaled[i] = std::ldexp(y[i], -unit);
    y = y_scaled;
    s2 = std::ldexp(s2, -2 * unit);
  }
  // Half the variance of y goes to the residual and the same amount to each random term. Constant
  // y starts from 0.5 instead, because sigma2 is a divisor in the first pass.
  double sigma2 = s2 > 0.0 ? 0.5 * s2 : 0.5;
  std::vector<double> tau2(q, sigma2);

  LmmResult r;
  r.fixed_effects = least_squares(x, y);
  // A reference into the result, so each refit below lands there directly. If max_iter is 0, the
  // caller gets this least-squares fit, zero effects and the starting variances.
  std::vector<double>& beta = r.fixed_effects;
  // Every group's random effects and their covariance, asked for together.
  base::require_memory(base::bytes_for(base::bytes_for(g_count, base::bytes_plus(base::bytes_for(q, q), q)),
                                       sizeof(double)),
                       "the random effects of " + std::to_string(g_count) + " groups with " + std::to_string(q) +
                           " random terms");
  std::vector<std::vector<double>> b(g_count, std::vector<double>(q, 0.0));
  std::vector<std::vector<double>> c(g_count, std::vector<double>(q * q, 0.0));
  r.log_likelihood = -std::numeric_limits<double>::infinity();
  r.iterations = 0;
  r.converged = false;

  const double fn = static_cast<double>(n);
  std::vector<double> m(q * q), rhs(q), ystar(n);
  double ll_prev = 0.0;
  base::CancelCounter cancel;
  for (std::size_t t = 1; t <= max_iter; ++t) {
    base::check_cancel();
    // E-step with the previous sigma2, tau2 and beta.
    for (std::size_t j = 0; j < g_count; ++j) {
      cancel.add(q * q * (q + 1));
      // The group keeps the zero effects and zero covariance it was created with.
      if (members[j].empty()) continue;
      cancel.add(members[j].size() * (q * q + p));
      std::fill(m.begin(), m.end(), 0.0);
      std::fill(rhs.begin(), rhs.end(), 0.0);
      for (std::size_t i : members[j]) {
        const double* zi = zd + i * q;
        for (std::size_t a = 0; a < q; ++a)
          for (std::size_t bb = 0; bb < q; ++bb) m[a * q + bb] += zi[a] * zi[bb];
        const double resid = y[i] - dot(xd + i * p, beta.data(), p);
        for (std::size_t a = 0; a < q; ++a) rhs[a] += zi[a] * resid;
      }
      // The division precedes the prior term, which must not be scaled by sigma2: m becomes Z^T Z
      // / sigma2 + diag(1 / tau2), whose inverse is the covariance of the group's effects.
      for (auto& v : m) v /= sigma2;
      for (std::size_t a = 0; a < q; ++a) m[a * q + a] += 1.0 / std::max(tau2[a], kFloor);
      c[j] = inv_spd(m, q);
      // The effects are shrunk towards zero. With a random intercept, four rows whose residuals
      // sum to 8, and sigma2 = tau2 = 2, m is 4/2 + 1/2 = 2.5, c is 0.4 and b is 0.4 * 8 / 2 =
      // 1.6, below the plain mean of 2.
      for (std::size_t a = 0; a < q; ++a) b[j][a] = dot(c[j].data() + a * q, rhs.data(), q) / sigma2;
    }
    // M-step.
    for (std::size_t i = 0; i < n; ++i) ystar[i] = y[i] - dot(zd + i * q, b[groups[i]].data(), q);
    base::check_cancel();
    beta = least_squares(x, ystar);
    double rss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double e = ystar[i] - dot(xd + i * p, beta.data(), p);
      rss += e * e;
    }
    // rss treats the estimated effects as known. This adds their remaining uncertainty, z^T C z
    // summed over the rows, without which sigma2 would come out too small.
    double trace = 0.0;
    for (std::size_t j = 0; j < g_count; ++j) {
      cancel.add(members[j].size() * q * q + 1);
      for (std::size_t i : members[j]) {
        const double* zi = zd + i * q;
        for (std::size_t a = 0; a < q; ++a)
          for (std::size_t bb = 0; bb < q; ++bb) trace += zi[a] * zi[bb] * c[j][bb * q + a];
      }
    }
    // Each variance is the mean over groups of the squared effect plus its own uncertainty, again
    // so that shrinkage does not pull it down.
    for (std::size_t a = 0; a < q; ++a) {
      double s = 0.0;
      for (std::size_t j = 0; j < g_count; ++j) s += b[j][a] * b[j][a] + c[j][a * q + a];
      tau2[a] = std::max(kFloor, s / static_cast<double>(g_count));
    }
    sigma2 = std::max(kFloor, (rss + trace) / fn);
    // This is the joint log density of y and the estimated effects, using the variances just
    // renewed; the effects are not integrated out.
    double ll = -(fn / 2.0) * kLn2Pi - (fn / 2.0) * std::log(sigma2) - rss / (2.0 * sigma2);
    for (std::size_t j = 0; j < g_count; ++j) {
      double term = -(static_cast<double>(q) / 2.0) * kLn2Pi;
      for (std::size_t a = 0; a < q; ++a) term += -0.5 * std::log(tau2[a]) - b[j][a] * b[j][a] / (2.0 * tau2[a]);
      ll += term;
    }
    r.log_likelihood = ll;
    r.iterations = t;
    // The first pass has no earlier value to compare with, as ll_prev is only a placeholder 0. The
    // test is an absolute difference, so a tol of zero or less runs all max_iter passes and leaves
    // converged false.
    if (t >= 2 && std::fabs(ll - ll_prev) < tol) {
      r.converged = true;
      break;
    }
    ll_prev = ll;
  }
  // x and z were never scaled, so beta and the effects take the factor of y and the variances its
  // square: with unit 3, 8 and 64.
  if (unit != 0) {
    for (double& v : beta) v = std::ldexp(v, unit);
    for (auto& bj : b)
      for (double& v : bj) v = std::ldexp(v, unit);
    sigma2 = std::ldexp(sigma2, 2 * unit);
    for (double& v : tau2) v = std::ldexp(v, 2 * unit);
    // Every density term (n observations, q effects in each group) carries one
    // factor 1 / 2^unit.
    r.log_likelihood -= (fn + static_cast<double>(g_count * q)) * static_cast<double>(unit) * std::log(2.0);
  }
  r.random_effects = std::move(b);
  r.residual_variance = sigma2;
  r.random_effect_variance = std::move(tau2);
  return r;
}

voveve_zida::tensor::Tensor<double> design_from_columns(std::span<const std::span<const double>> columns,
                                                        std::size_t n) {
  const std::size_t k = columns.size();
  for (const auto& col : columns) {
    if (col.size() < n) throw StatsError::length_mismatch(n, col.size());
    // Columns longer than n are accepted only if they all share one length.
    if (col.size() != columns.front().size()) throw StatsError::length_mismatch(columns.front().size(), col.size());
  }
  // Columns {1, 2} and {3, 4} with n = 2 are stored as 1, 3, 2, 4.
  std::vector<double> design(n * k);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < k; ++j) design[i * k + j] = columns[j][i];
  return voveve_zida::tensor::Tensor<double>::from_vec(std::move(design), {n, k});
}

}  // namespace rovezi_rador::mixed_effects
