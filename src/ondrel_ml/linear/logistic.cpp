#include "ondrel_ml/linear/logistic.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "ondrel_ml/internal/row_dot.hpp"

namespace ondrel_ml::linear::logistic {

namespace {

using BlockFn = void (*)(const double*, std::size_t, std::size_t, const double*, double, const double*, double*,
                         double*, double*);

// One block's share of an iteration's gradient: the rows' sums, then their
// residuals (independent, so the exponentials overlap), then the residuals
// added to g_b and to g row by row in order.
[[gnu::always_inline]] inline void block_gradient_body(const double* x, std::size_t rows, std::size_t p,
                                                       const double* w, double b, const double* y, double* g,
                                                       double* gb, double* t) {
  double z[internal::kRowBlock];
  internal::block_dots(x, rows, p, w, nullptr, 0.0, z, t);
  for (std::size_t r = 0; r < rows; ++r) z[r] = 1.0 / (std::exp(-(z[r] + b)) + 1.0) - y[r];
  double sum = *gb;
  for (std::size_t r = 0; r < rows; ++r) sum += z[r];
  *gb = sum;
  for (std::size_t r = 0; r < rows; ++r) {
    const double res = z[r];
    const double* row = x + r * p;
    for (std::size_t k = 0; k < p; ++k) g[k] += row[k] * res;
  }
}

#define ONDREL_ML_LOGISTIC_BLOCK(NAME, TARGET)                                                              \
  TARGET void NAME(const double* x, std::size_t rows, std::size_t p, const double* w, double b,             \
                   const double* y, double* g, double* gb, double* t) {                                     \
    block_gradient_body(x, rows, p, w, b, y, g, gb, t);                                                     \
  }
ONDREL_ML_LOGISTIC_BLOCK(block_gradient_baseline, )
ONDREL_ML_LOGISTIC_BLOCK(block_gradient_avx2, __attribute__((target("avx2"))))
ONDREL_ML_LOGISTIC_BLOCK(block_gradient_avx512, __attribute__((target("avx512f"))))
#undef ONDREL_ML_LOGISTIC_BLOCK

BlockFn best_block_gradient() {
  static const BlockFn fn = [] {
    if (base::cpu::has_avx512f()) return &block_gradient_avx512;
    if (base::cpu::has_avx2()) return &block_gradient_avx2;
    return &block_gradient_baseline;
  }();
  return fn;
}

}  // namespace

LogisticRegression::LogisticRegression(double learning_rate, std::uint64_t max_iter, double tol)
    : learning_rate_(learning_rate), max_iter_(max_iter), tol_(tol) {
  if (learning_rate <= 0.0) throw MlError::invalid_parameter("learning_rate", "must be positive");
  if (max_iter == 0) throw MlError::invalid_parameter("max_iter", "must be at least 1");
}

void LogisticRegression::fit(const Tensor<double>& x, const Tensor<double>& y) {
  internal::require_samples(x);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  internal::require_targets(y, n);
  const double* in = x.raw();
  const double* yv = y.raw();
  const double nf = static_cast<double>(n);
  std::vector<double> w(p, 0.0), g(p);
  double b = 0.0;
  std::vector<double> scratch(internal::kRowBlock * p);
  const BlockFn block_gradient = best_block_gradient();
  for (std::uint64_t t = 0; t < max_iter_; ++t) {
    base::check_cancel();
    std::fill(g.begin(), g.end(), 0.0);
    double gb = 0.0;
    double* gv = g.data();
    for (std::size_t i0 = 0; i0 < n; i0 += internal::kRowBlock) {
      const std::size_t rows = std::min(internal::kRowBlock, n - i0);
      block_gradient(in + i0 * p, rows, p, w.data(), b, yv + i0, gv, &gb, scratch.data());
    }
    double largest = 0.0;
    for (std::size_t k = 0; k < p; ++k) {
      const double step = (gv[k] / nf) * learning_rate_;
      w[k] -= step;
      // a NaN step never replaces the running maximum
      const double s = std::fabs(step);
      if (s > largest) largest = s;
    }
    b -= (gb / nf) * learning_rate_;
    if (tol_ > largest) break;
  }
  weights_ = std::move(w);
  bias_ = b;
}

Tensor<double> LogisticRegression::predict_proba(const Tensor<double>& x) const {
  internal::require_fitted(weights_ && bias_);
  internal::require_samples(x);
  internal::require_width(x, weights_->size());
  const std::size_t m = x.shape()[0];
  std::vector<double> out(m);
  internal::row_dots(x.raw(), m, weights_->size(), weights_->data(), nullptr, 0.0, out.data());
  const double b = *bias_;
  for (double& v : out) v = 1.0 / (std::exp(-(v + b)) + 1.0);
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), {m}); });
}

Tensor<double> LogisticRegression::predict(const Tensor<double>& x) const {
  Tensor<double> proba = predict_proba(x);
  std::vector<double> out(proba.data().begin(), proba.data().end());
  for (double& v : out) v = v >= 0.5 ? 1.0 : 0.0;
  const std::size_t m = out.size();
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), {m}); });
}

}  // namespace ondrel_ml::linear::logistic
