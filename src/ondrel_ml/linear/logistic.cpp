#include "ondrel_ml/linear/logistic.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "ondrel_ml/internal/row_dot.hpp"

namespace ondrel_ml::linear::logistic {

namespace {

// The largest copy of the rows transposed by blocks kept through a fit.
constexpr std::size_t kTransposedBytes = std::size_t{256} << 20;

using BlockFn = void (*)(const double*, const double*, std::size_t, std::size_t, const double*, double,
                         const double*, double*, double*, double*);

// g[k] += x[r, k] * z[r] for the block's rows in order, for the NV * VW + tail
// columns from k0 (tail < VW): the sums stay in registers across the rows,
// NV vectors of the target's width (VW doubles) and `tail` single ones, all
// advanced in the one pass so that their chains overlap.
template <std::size_t VW, std::size_t NV>
[[gnu::always_inline]] inline void add_gradient(const double* x, std::size_t rows, std::size_t p, std::size_t k0,
                                                std::size_t tail, const double* z, double* g) {
  typedef double V __attribute__((vector_size(VW * sizeof(double))));
  V acc[NV > 0 ? NV : 1];
  double single[VW] = {};
  std::memcpy(acc, g + k0, NV * sizeof(V));
  for (std::size_t i = 0; i < tail; ++i) single[i] = g[k0 + NV * VW + i];
  for (std::size_t r = 0; r < rows; ++r) {
    const double res = z[r];
    const double* row = x + r * p + k0;
    for (std::size_t v = 0; v < NV; ++v) {
      V c;
      std::memcpy(&c, row + v * VW, sizeof c);
      acc[v] += c * res;
    }
    for (std::size_t i = 0; i < tail; ++i) single[i] += row[NV * VW + i] * res;
  }
  std::memcpy(g + k0, acc, NV * sizeof(V));
  for (std::size_t i = 0; i < tail; ++i) g[k0 + NV * VW + i] = single[i];
}

// One block's share of an iteration's gradient: the rows' sums (from the
// block transposed once per fit, `xt`, or transposed here into `t`), then
// their residuals (independent, so the exponentials overlap and the
// divisions vectorise), then the
// residuals added to g_b and to g row by row in order.
template <std::size_t VW>
[[gnu::always_inline]] inline void block_gradient_body(const double* x, const double* xt, std::size_t rows,
                                                       std::size_t p, const double* w, double b, const double* y,
                                                       double* g, double* gb, double* t) {
  double z[internal::kRowBlock];
  if (xt) {
    internal::transposed_block_dots(xt, rows, p, w, nullptr, 0.0, z);
  } else {
    internal::block_dots(x, rows, p, w, nullptr, 0.0, z, t);
  }
  // the exponentials first (calls), then the divisions across the rows
  for (std::size_t r = 0; r < rows; ++r) z[r] = std::exp(-(z[r] + b));
  for (std::size_t r = 0; r < rows; ++r) z[r] = 1.0 / (z[r] + 1.0) - y[r];
  double sum = *gb;
  for (std::size_t r = 0; r < rows; ++r) sum += z[r];
  *gb = sum;
  std::size_t k0 = 0;
  for (; p - k0 > 4 * VW; k0 += 4 * VW) add_gradient<VW, 4>(x, rows, p, k0, 0, z, g);
  const std::size_t tail = (p - k0) % VW;
  switch ((p - k0) / VW) {
    case 0: add_gradient<VW, 0>(x, rows, p, k0, tail, z, g); break;
    case 1: add_gradient<VW, 1>(x, rows, p, k0, tail, z, g); break;
    case 2: add_gradient<VW, 2>(x, rows, p, k0, tail, z, g); break;
    case 3: add_gradient<VW, 3>(x, rows, p, k0, tail, z, g); break;
    default: add_gradient<VW, 4>(x, rows, p, k0, tail, z, g); break;
  }
}

#define ONDREL_ML_LOGISTIC_BLOCK(NAME, TARGET, VW)                                                              \
  TARGET void NAME(const double* x, const double* xt, std::size_t rows, std::size_t p, const double* w,    \
                   double b, const double* y, double* g, double* gb, double* t) {                           \
    block_gradient_body<VW>(x, xt, rows, p, w, b, y, g, gb, t);                                             \
  }
ONDREL_ML_LOGISTIC_BLOCK(block_gradient_baseline, , 2)
ONDREL_ML_LOGISTIC_BLOCK(block_gradient_avx2, __attribute__((target("avx2"))), 4)
ONDREL_ML_LOGISTIC_BLOCK(block_gradient_avx512, __attribute__((target("avx512f"))), 8)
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
  if (!(learning_rate > 0.0)) throw MlError::invalid_parameter("learning_rate", "must be positive");
  if (max_iter == 0) throw MlError::invalid_parameter("max_iter", "must be at least 1");
}

void LogisticRegression::fit(const Tensor<double>& x, const Tensor<double>& y) {
  internal::require_samples(x);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  internal::require_targets(y, n);
  internal::require_finite(x);
  internal::require_finite_targets(y);
  const double* in = x.raw();
  const double* yv = y.raw();
  const double nf = static_cast<double>(n);
  std::vector<double> w(p, 0.0), g(p);
  double b = 0.0;
  std::vector<double> scratch(internal::kRowBlock * p);
  const BlockFn block_gradient = best_block_gradient();
  // Every iteration reads the same blocks: transposed once here when the
  // copy is small enough, else block by block in each iteration.
  const std::size_t blocks = (n + internal::kRowBlock - 1) / internal::kRowBlock;
  std::vector<double> transposed;
  if (p != 0 && blocks <= kTransposedBytes / sizeof(double) / internal::kRowBlock / p) {
    transposed.assign(blocks * internal::kRowBlock * p, 0.0);
    for (std::size_t i0 = 0; i0 < n; i0 += internal::kRowBlock)
      internal::transpose_block(in + i0 * p, std::min(internal::kRowBlock, n - i0), p,
                                transposed.data() + i0 * p);
  }
  for (std::uint64_t t = 0; t < max_iter_; ++t) {
    base::check_cancel();
    std::fill(g.begin(), g.end(), 0.0);
    double gb = 0.0;
    double* gv = g.data();
    for (std::size_t i0 = 0; i0 < n; i0 += internal::kRowBlock) {
      const std::size_t rows = std::min(internal::kRowBlock, n - i0);
      const double* xt = transposed.empty() ? nullptr : transposed.data() + i0 * p;
      block_gradient(in + i0 * p, xt, rows, p, w.data(), b, yv + i0, gv, &gb, scratch.data());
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
  internal::require_finite(x);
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
