#include "ondrel_ml/linear/regression.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "ondrel_ml/internal/row_dot.hpp"
#include "ondrel_ml/persist/model_file.hpp"
#include "voveve_zida/linalg/decomp/lu.hpp"
#include "voveve_zida/linalg/decomp/qr.hpp"
#include "voveve_zida/linalg/decomp/svd.hpp"

namespace ondrel_ml::linear::regression {

namespace {

void check_fit(const Tensor<double>& x, const Tensor<double>& y) {
  internal::require_samples(x);
  internal::require_targets(y, x.shape()[0]);
  internal::require_finite(x);
  internal::require_finite_targets(y);
}

// ---- the blocked Gram accumulation ----
// Rows are centred a block at a time into a small buffer; each tile of A is
// held in registers while the block's rows are added to it in row order, so
// every element still sums its rows one after another. A is symmetric to the
// bit (each product is the same two factors), so only the upper tiles are
// formed and mirrored.
constexpr std::size_t kGramRows = 256;
constexpr std::size_t kTileI = 4;
constexpr std::size_t kTileJ = 8;

[[gnu::always_inline]] inline void gram_tile(const double* c, std::size_t rows, std::size_t pp, std::size_t i0,
                                             std::size_t j0, double* a, std::size_t p) {
  double acc[kTileI][kTileJ];
  for (std::size_t ii = 0; ii < kTileI; ++ii)
    for (std::size_t jj = 0; jj < kTileJ; ++jj) acc[ii][jj] = a[(i0 + ii) * pp + j0 + jj];
  for (std::size_t k = 0; k < rows; ++k) {
    const double* r = c + k * pp;
    for (std::size_t ii = 0; ii < kTileI; ++ii) {
      const double ci = r[i0 + ii];
      for (std::size_t jj = 0; jj < kTileJ; ++jj) acc[ii][jj] += r[j0 + jj] * ci;
    }
  }
  for (std::size_t ii = 0; ii < kTileI; ++ii)
    for (std::size_t jj = 0; jj < kTileJ; ++jj) a[(i0 + ii) * pp + j0 + jj] = acc[ii][jj];
  (void)p;
}

using GramFn = void (*)(const double*, const double*, std::size_t, std::size_t, const double*, double, double*,
                        double*);

// `a` here is padded to pp = p rounded up to the tile width; padding columns
// of the centred rows are zero, so padded entries never reach the result.
[[gnu::always_inline]] inline void gram_body(const double* x, const double* y, std::size_t n, std::size_t p,
                                             const double* means, double ybar, double* a, double* b) {
  const std::size_t pp = (p + kTileJ - 1) / kTileJ * kTileJ;
  std::vector<double> ap(pp * pp, 0.0), bp(pp, 0.0), c(kGramRows * pp, 0.0), r(kGramRows);
  for (std::size_t k0 = 0; k0 < n; k0 += kGramRows) {
    base::check_cancel();
    const std::size_t rows = std::min(kGramRows, n - k0);
    for (std::size_t k = 0; k < rows; ++k) {
      const double* src = x + (k0 + k) * p;
      double* dst = c.data() + k * pp;
      for (std::size_t j = 0; j < p; ++j) dst[j] = src[j] - means[j];
      r[k] = y[k0 + k] - ybar;
    }
    for (std::size_t i0 = 0; i0 < pp; i0 += kTileI)
      for (std::size_t j0 = i0 / kTileJ * kTileJ; j0 < pp; j0 += kTileJ) gram_tile(c.data(), rows, pp, i0, j0, ap.data(), p);
    double* bv = bp.data();
    for (std::size_t k = 0; k < rows; ++k) {
      const double* row = c.data() + k * pp;
      const double rk = r[k];
      for (std::size_t j = 0; j < pp; ++j) bv[j] += row[j] * rk;
    }
  }
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = 0; j < p; ++j) a[i * p + j] = j >= i / kTileJ * kTileJ ? ap[i * pp + j] : ap[j * pp + i];
  std::copy(bp.begin(), bp.begin() + static_cast<std::ptrdiff_t>(p), b);
}

#define ONDREL_ML_GRAM(NAME, TARGET)                                                                     \
  TARGET void NAME(const double* x, const double* y, std::size_t n, std::size_t p, const double* means,  \
                   double ybar, double* a, double* b) {                                                  \
    gram_body(x, y, n, p, means, ybar, a, b);                                                            \
  }
ONDREL_ML_GRAM(gram_baseline, )
ONDREL_ML_GRAM(gram_avx2, __attribute__((target("avx2"))))
ONDREL_ML_GRAM(gram_avx512, __attribute__((target("avx512f"))))
#undef ONDREL_ML_GRAM

GramFn best_gram() {
  static const GramFn fn = [] {
    if (base::cpu::has_avx512f()) return &gram_avx512;
    if (base::cpu::has_avx2()) return &gram_avx2;
    return &gram_baseline;
  }();
  return fn;
}

// Whether each column keeps a part of its own length against the earlier
// ones: |R_kk| above 1000 eps of the column's Euclidean length. A bound
// relative to the column's scale: columns of large values that are equal
// (two base models predicting the same) leave rounding noise in R_kk that
// an absolute bound takes for an independent column.
bool independent_columns(const std::vector<double>& rdiag, std::span<const double> a, std::size_t rows,
                         std::size_t cols) {
  constexpr double kRelative = 1000.0 * std::numeric_limits<double>::epsilon();
  for (std::size_t k = 0; k < cols; ++k) {
    // Scaled by the largest magnitude, so that the squares neither overflow nor underflow.
    double big = 0.0;
    for (std::size_t i = 0; i < rows; ++i) big = std::fmax(big, std::fabs(a[i * cols + k]));
    if (!(big > 0.0) || !std::isfinite(big)) continue;
    double sum = 0.0;
    for (std::size_t i = 0; i < rows; ++i) {
      const double t = a[i * cols + k] / big;
      sum += t * t;
    }
    if (!(std::fabs(rdiag[k]) > kRelative * (big * std::sqrt(sum)))) return false;
  }
  return true;
}

}  // namespace

void centred_gram(const double* x, const double* y, std::size_t n, std::size_t p, const double* means, double ybar,
                  double* a, double* b) {
  best_gram()(x, y, n, p, means, ybar, a, b);
}

Tensor<double> predict_linear(const std::optional<std::vector<double>>& weights, const std::optional<double>& bias,
                              const Tensor<double>& x) {
  internal::require_fitted(weights && bias);
  internal::require_samples(x);
  internal::require_width(x, weights->size());
  internal::require_finite(x);
  const std::size_t m = x.shape()[0];
  std::vector<double> out(m);
  internal::row_dots(x.raw(), m, weights->size(), weights->data(), nullptr, *bias, out.data());
  return base::error::rewrap<MlError>([&] { return Tensor<double>::from_vec(std::move(out), {m}); });
}

// ---- LinearRegression ----

void LinearRegression::fit(const Tensor<double>& x, const Tensor<double>& y) {
  check_fit(x, y);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  const double* in = x.raw();
  std::vector<double> design = internal::rows_filled(n, p + 1, [&](std::size_t i, double* o) {
    std::copy(in + i * p, in + i * p + p, o);
    o[p] = 1.0;
  });
  namespace qr = voveve_zida::linalg::decomp::qr;
  Tensor<double> s = base::error::rewrap<MlError>([&] {
    Tensor<double> d = Tensor<double>::from_vec(std::move(design), {n, p + 1});
    Tensor<double> targets = Tensor<double>::from_slice(y.data(), {n});
    if (rank_deficient_ == RankDeficient::Refuse)
      return qr::QrDecomposition<double>::decompose(std::move(d)).solve(targets);
    // Fewer rows than columns is rank-deficient too. The design is kept for
    // the fallback, since the factors overwrite their input.
    if (n >= p + 1) {
      const qr::QrDecomposition<double> f = qr::QrDecomposition<double>::decompose(d);
      if (f.is_full_rank() && independent_columns(f.rdiag(), d.data(), n, p + 1)) return f.solve(targets);
    }
    return voveve_zida::linalg::decomp::svd::min_norm_lstsq(d, targets);
  });
  const std::span<const double> sv = s.data();
  std::vector<double> w(sv.begin(), sv.begin() + static_cast<std::ptrdiff_t>(p));
  const double b = sv[p];
  weights_ = std::move(w);
  bias_ = b;
}

Tensor<double> LinearRegression::predict(const Tensor<double>& x) const { return predict_linear(weights_, bias_, x); }

void LinearRegression::save(const std::string& path) const {
  persist::BinWriter w = persist::BinWriter::create(path, "LinearRegression");
  w.write_option_vec_float(weights_);
  w.write_option_float(bias_);
  w.finish();
}

LinearRegression LinearRegression::load(const std::string& path) {
  persist::BinReader r = persist::BinReader::open(path, "LinearRegression");
  LinearRegression m;
  m.weights_ = r.read_option_vec_float();
  m.bias_ = r.read_option_float();
  return m;
}

// ---- Ridge ----

Ridge::Ridge(double alpha) : alpha_(alpha) {
  if (!(alpha >= 0.0)) throw MlError::invalid_parameter("alpha", "must be non-negative");
}

void Ridge::fit(const Tensor<double>& x, const Tensor<double>& y) {
  check_fit(x, y);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  const double* in = x.raw();
  const double* yv = y.raw();
  const double nf = static_cast<double>(n);
  double ybar = 0.0;
  for (std::size_t k = 0; k < n; ++k) ybar += yv[k];
  ybar /= nf;
  std::vector<double> means(p, 0.0);
  double* mv = means.data();
  for (std::size_t k = 0; k < n; ++k) {
    const double* row = in + k * p;
    for (std::size_t j = 0; j < p; ++j) mv[j] += row[j];
  }
  for (std::size_t j = 0; j < p; ++j) mv[j] /= nf;
  internal::require_holdable(p * p, sizeof(double));
  std::vector<double> a(p * p), b(p);
  centred_gram(in, yv, n, p, mv, ybar, a.data(), b.data());
  for (std::size_t i = 0; i < p; ++i) a[i * p + i] += alpha_;
  std::vector<double> w;
  if (p > 0) {
    Tensor<double> sol = base::error::rewrap<MlError>([&] {
      return voveve_zida::linalg::solve(Tensor<double>::from_vec(std::move(a), {p, p}),
                                        Tensor<double>::from_vec(std::move(b), {p}));
    });
    w.assign(sol.data().begin(), sol.data().end());
  }
  double bias = ybar;
  for (std::size_t j = 0; j < p; ++j) bias -= mv[j] * w[j];
  weights_ = std::move(w);
  bias_ = bias;
}

Tensor<double> Ridge::predict(const Tensor<double>& x) const { return predict_linear(weights_, bias_, x); }

void Ridge::save(const std::string& path) const {
  persist::BinWriter w = persist::BinWriter::create(path, "Ridge");
  w.write_f64(alpha_);
  w.write_option_vec_float(weights_);
  w.write_option_float(bias_);
  w.finish();
}

Ridge Ridge::load(const std::string& path) {
  persist::BinReader r = persist::BinReader::open(path, "Ridge");
  Ridge m;
  m.alpha_ = r.read_f64();
  m.weights_ = r.read_option_vec_float();
  m.bias_ = r.read_option_float();
  return m;
}

}  // namespace ondrel_ml::linear::regression
