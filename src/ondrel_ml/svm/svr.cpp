/*
 * Trains and applies a kernel regressor that ignores errors up to epsilon. Training validates the
 * inputs, builds the whole kernel matrix, adjusts one coefficient at a time with a running bias,
 * then derives the final intercept. The fitted members are assigned only at the end, so an
 * exception during training leaves the earlier model in place. Prediction reads those members and
 * requires them to be set.
 */
#include "ondrel_ml/svm/svr.hpp"

#include <cmath>
#include <utility>

#include "base/cancel.hpp"
#include "ondrel_ml/internal/checks.hpp"

namespace ondrel_ml::svm::svr {

namespace {

constexpr double kFlatDiagonal = 1e-12;  // a coordinate with a smaller K[i][i] is not moved
constexpr double kKept = 1e-8;           // coefficients above it (in magnitude) are kept
constexpr double kBiasStep = 0.1;

// sum over l ascending of beta[l] * K[l][i], from `start`. With every kernel
// value finite a zero coefficient adds a zero and is skipped.
double kernel_sum(const std::vector<double>& beta, const std::vector<double>& k, std::size_t n, std::size_t i,
                  double start, bool finite) {
  double f = start;
  const double* col = k.data() + i * n;  // K is symmetric: row i holds K[l][i]
  for (std::size_t l = 0; l < n; ++l) {
    // With an infinite or NaN kernel value the skip would change the result, since zero times
    // either is NaN.
    if (finite && beta[l] == 0.0) continue;
    f += beta[l] * col[l];
  }
  return f;
}

}  // namespace

void SVR::fit(const Tensor<double>& x, const Tensor<double>& y) {
  internal::require_samples(x);
  const std::size_t n = x.shape()[0];
  internal::require_targets(y, n);
  internal::require_finite(x);
  internal::require_finite_targets(y);
  const double* yv = y.raw();
  svc::Rows rows = svc::split_rows(x);
  const std::vector<double> k = svc::gram_matrix(kernel_, rows);
  // Each row of K costs n steps: the host is asked every few hundred thousand.
  base::CancelCounter cancel(std::uint64_t{1} << 18);
  bool finite = true;
  for (std::size_t r = 0; r < n; ++r) {
    cancel.add(n);
    for (std::size_t l = 0; l < n; ++l) finite = finite && std::isfinite(k[r * n + l]);
  }
  std::vector<double> beta(n, 0.0);
  double b = 0.0;
  for (std::uint64_t sweep = 0; sweep < max_iter_; ++sweep) {
    base::check_cancel();
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      cancel.add(n);
      const double f = kernel_sum(beta, k, n, i, b, finite);
      const double e = f - yv[i];
      // The error beyond the epsilon band, with its sign: for epsilon 0.1, e = 0.35 gives 0.25,
      // -0.35 gives -0.25 and 0.05 gives 0. A NaN error fails both comparisons and also gives 0.
      const double r = e > epsilon_ ? e - epsilon_ : e < -epsilon_ ? e + epsilon_ : 0.0;
      if (std::fabs(r) < tol_) continue;
      worst = std::fmax(worst, std::fabs(r));
      const double kii = k[i * n + i];
      if (kii < kFlatDiagonal) continue;
      const double old = beta[i];
      // a NaN candidate becomes -C
      beta[i] = std::fmin(std::fmax(old - r / kii, -c_), c_);
      // The bias follows the change left after clipping: with C = 1, old = 0.9, r = -0.5 and kii =
      // 1, beta stops at 1 and b rises by 0.01.
      b = b + (beta[i] - old) * kii * kBiasStep;
    }
    // Only residuals of at least tol_ enter worst, so this ends training after a sweep that found
    // none.
    if (tol_ > worst) break;
  }
  double total = 0.0;
  std::size_t free = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = std::fabs(beta[i]);
    if (!(kKept < a && a < c_ - kKept)) continue;
    cancel.add(n);
    const double s = kernel_sum(beta, k, n, i, 0.0, finite);
    // A coefficient strictly inside its bounds puts its sample on the band's edge, which fixes the
    // intercept: y = 3, s = 2.5 and epsilon 0.1 give 0.4 for a positive beta, 0.6 for a negative
    // one.
    total += beta[i] > 0.0 ? yv[i] - s - epsilon_ : yv[i] - s + epsilon_;
    ++free;
  }
  const double intercept = free > 0 ? total / static_cast<double>(free) : b;
  svc::Rows kept;
  std::vector<double> coef;
  for (std::size_t i = 0; i < n; ++i)
    if (std::fabs(beta[i]) > kKept) {
      kept.push_back(rows[i]);
      coef.push_back(beta[i]);
    }
  // When no coefficient exceeds kKept, all rows stay with their tiny or zero coefficients.
  if (coef.empty()) {
    kept = std::move(rows);
    coef = std::move(beta);
  }
  support_vectors_ = std::move(kept);
  dual_coef_ = std::move(coef);
  intercept_ = intercept;
}

Tensor<double> SVR::predict(const Tensor<double>& x) const {
  internal::require_fitted(support_vectors_ && dual_coef_);
  internal::require_samples(x);
  internal::require_finite(x);
  const std::size_t m = x.shape()[0], p = x.shape()[1];
  const double* in = x.raw();
  std::vector<double> out(m);
  base::CancelCounter cancel;
  for (std::size_t r = 0; r < m; ++r) {
    cancel.add(dual_coef_->size() * (p + 1) + 1);
    const std::span<const double> row{in + r * p, p};
    double s = 0.0;
    for (std::size_t j = 0; j < dual_coef_->size(); ++j) s += (*dual_coef_)[j] * kernel_.compute((*support_vectors_)[j], row);
    out[r] = s + intercept_;
  }
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), {m}); });
}

SVR::SVR(Kernel kernel, double c, double epsilon) : kernel_(kernel), c_(c), epsilon_(epsilon) {
  svc::require_positive_c(c);
  // The negated test also rejects NaN; zero is accepted.
  if (!(epsilon >= 0.0)) throw MlError::invalid_parameter("epsilon", "must be non-negative");
}

}  // namespace ondrel_ml::svm::svr
