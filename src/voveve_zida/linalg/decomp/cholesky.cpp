#include "voveve_zida/linalg/decomp/cholesky.hpp"

#include <algorithm>
#include <cmath>

#include "base/cancel.hpp"
#include "voveve_zida/linalg/decomp/internal/width.hpp"
#include "voveve_zida/linalg/internal/construct.hpp"
#include "voveve_zida/linalg/internal/gemm_kernel.hpp"

namespace voveve_zida::linalg::decomp::cholesky {
namespace {

using error::CoreError;

// Left-looking factorisation in column blocks. For the columns of one block,
// the partial sums Σ L[i][k]·L[j][k] over the finished columns k < j0 come
// from the matrix-product kernel (ascending k, started from zero); each sum
// then continues over the block's own columns in order before it is
// subtracted from A. The sums are therefore formed term by term in the same
// order as the column-by-column algorithm, so L is identical bit for bit.
constexpr std::size_t kBlock = 64;

// Rows r … r + NV·W − 1 of column jr continue their sums over the block's
// earlier columns k < jr in registers.
template <class T, int W, int NV>
[[gnu::always_inline]] inline void sum_rows(const T* panel, T* t, std::size_t rows, std::size_t jr,
                                            std::size_t r) {
  typedef T V __attribute__((vector_size(W * sizeof(T))));
  typedef T VU __attribute__((vector_size(W * sizeof(T)), aligned(sizeof(T)), may_alias));
  V acc[NV];
  for (int v = 0; v < NV; ++v) acc[v] = *reinterpret_cast<const VU*>(t + r + v * W);
  for (std::size_t k = 0; k < jr; ++k) {
    const T f = panel[k * rows + jr];
    const T* col = panel + k * rows + r;
    for (int v = 0; v < NV; ++v) acc[v] = acc[v] + *reinterpret_cast<const VU*>(col + v * W) * f;
  }
  for (int v = 0; v < NV; ++v) *reinterpret_cast<VU*>(t + r + v * W) = acc[v];
}

// Column jr of a block held column-major (rows r of the block's columns,
// panel[k·rows + r] = L[j0 + r][j0 + k] for the finished columns k < jr and
// A's entries in column jr): the sums over the block's earlier columns
// continue each row's sum in sums[jr·rows + r], rows from jr down, eight
// vectors of rows at a time, then single vectors, then one by one; then the
// diagonal and the column of L.
template <class T, int W>
[[gnu::always_inline]] inline bool block_column(T* panel, T* sums, std::size_t rows, std::size_t jr) {
  T* t = sums + jr * rows;
  std::size_t r = jr;
  for (; r + 8 * W <= rows; r += 8 * W) sum_rows<T, W, 8>(panel, t, rows, jr, r);
  for (; r + W <= rows; r += W) sum_rows<T, W, 1>(panel, t, rows, jr, r);
  for (; r < rows; ++r) {
    T x = t[r];
    for (std::size_t k = 0; k < jr; ++k) x = x + panel[k * rows + r] * panel[k * rows + jr];
    t[r] = x;
  }
  T* out = panel + jr * rows;
  const T d = out[jr] - t[jr];
  if (d <= T(0)) return false;
  const T ljj = std::sqrt(d);
  out[jr] = ljj;
  for (std::size_t i = jr + 1; i < rows; ++i) out[i] = (out[i] - t[i]) / ljj;
  return true;
}

template <class T>
bool block_column_baseline(T* panel, T* sums, std::size_t rows, std::size_t jr) {
  return block_column<T, 16 / sizeof(T)>(panel, sums, rows, jr);
}
template <class T>
__attribute__((target("avx2"))) bool block_column_avx2(T* panel, T* sums, std::size_t rows,
                                                       std::size_t jr) {
  return block_column<T, 32 / sizeof(T)>(panel, sums, rows, jr);
}
template <class T>
__attribute__((target("avx512f"))) bool block_column_avx512(T* panel, T* sums, std::size_t rows,
                                                            std::size_t jr) {
  return block_column<T, 64 / sizeof(T)>(panel, sums, rows, jr);
}

template <class T>
void factor(const T* a, std::size_t n, T* l) {
  const width::Path path = width::active_path();
  std::vector<T> lt;    // Lᵀ of the finished columns, rows k < j0: lt[k][j] = L[j][k]
  std::vector<T> sums;  // sums[(i − j0)·bw + (j − j0)] for i ≥ j0, j in the block
  std::vector<T> panel, t;
  constexpr std::size_t R = 8;  // rows per pass of the copies, a cache line per column
  for (std::size_t j0 = 0; j0 < n; j0 += kBlock) {
    base::check_cancel();
    const std::size_t j1 = std::min(n, j0 + kBlock);
    const std::size_t bw = j1 - j0;
    const std::size_t rows = n - j0;
    const std::size_t rr = rows / R * R;
    sums.assign(rows * bw, T(0));
    if (j0 > 0) {
      lt.resize(j0 * bw);
      for (std::size_t k = 0; k < j0; ++k)
        for (std::size_t j = j0; j < j1; ++j) lt[k * bw + (j - j0)] = l[j * n + k];
      blas::detail::gemm_accumulate_strided<T>(rows, bw, j0, T(1), l + j0 * n, n, lt.data(), bw,
                                               sums.data(), bw);
    }
    // The block column-major: t[jr·rows + r] holds the sums and panel A's
    // entries, then L's.
    t.resize(rows * bw);
    panel.resize(rows * bw);
    for (std::size_t r = 0; r < rr; r += R)
      for (std::size_t jr = 0; jr < bw; ++jr)
        for (std::size_t q = 0; q < R; ++q) {
          t[jr * rows + r + q] = sums[(r + q) * bw + jr];
          panel[jr * rows + r + q] = a[(j0 + r + q) * n + j0 + jr];
        }
    for (std::size_t r = rr; r < rows; ++r)
      for (std::size_t jr = 0; jr < bw; ++jr) {
        t[jr * rows + r] = sums[r * bw + jr];
        panel[jr * rows + r] = a[(j0 + r) * n + j0 + jr];
      }
    for (std::size_t jr = 0; jr < bw; ++jr) {
      const bool ok = path == width::Path::Avx512 ? block_column_avx512(panel.data(), t.data(), rows, jr)
                      : path == width::Path::Avx2 ? block_column_avx2(panel.data(), t.data(), rows, jr)
                                                  : block_column_baseline(panel.data(), t.data(), rows, jr);
      if (!ok) throw CoreError::invalid_argument("Cholesky: matrix is not positive definite");
    }
    // Back to L, the lower triangle only (the block's upper corner still holds A).
    for (std::size_t r = 0; r < rr; r += R)
      for (std::size_t jr = 0; jr < bw; ++jr)
        for (std::size_t q = 0; q < R; ++q)
          if (r + q >= jr) l[(j0 + r + q) * n + j0 + jr] = panel[jr * rows + r + q];
    for (std::size_t r = rr; r < rows; ++r)
      for (std::size_t jr = 0; jr <= std::min(r, bw - 1); ++jr) l[(j0 + r) * n + j0 + jr] = panel[jr * rows + r];
  }
}

}  // namespace

template <Float T>
CholeskyDecomposition<T> CholeskyDecomposition<T>::decompose(const Tensor<T>& a) {
  if (a.ndim() != 2) throw CoreError::invalid_argument("Cholesky decomposition requires a 2-D tensor (matrix)");
  if (a.shape()[0] != a.shape()[1]) throw CoreError::invalid_argument("Cholesky decomposition requires a square matrix");
  CholeskyDecomposition out;
  out.n_ = a.shape()[0];
  out.l_.assign(detail::checked_size(out.n_, out.n_), T(0));
  factor(a.raw(), out.n_, out.l_.data());
  return out;
}

template <Float T>
Tensor<T> CholeskyDecomposition<T>::l() const {
  return detail::by_construction(std::vector<T>(l_), {n_, n_}, "l_data length equals n*n by construction");
}

namespace {

// Forward with L, then backward with Lᵀ, on every column of the n×w
// right-hand side x at once (w = 1 for a single vector); each sum runs in
// the order of the single-vector algorithm.
template <class T>
void substitute(const T* l, std::size_t n, T* x, std::size_t w) {
  std::vector<T> s(w);
  base::CancelCounter cancel(std::uint64_t{1} << 20);
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(i * w);
    const T* li = l + i * n;
    std::fill(s.begin(), s.end(), T(0));
    for (std::size_t j = 0; j < i; ++j) {
      const T f = li[j];
      const T* xj = x + j * w;
      for (std::size_t c = 0; c < w; ++c) s[c] = s[c] + f * xj[c];
    }
    T* xi = x + i * w;
    for (std::size_t c = 0; c < w; ++c) xi[c] = (xi[c] - s[c]) / li[i];
  }
  for (std::size_t i = n; i-- > 0;) {
    cancel.add((n - i) * w);
    std::fill(s.begin(), s.end(), T(0));
    for (std::size_t j = i + 1; j < n; ++j) {
      const T f = l[j * n + i];
      const T* xj = x + j * w;
      for (std::size_t c = 0; c < w; ++c) s[c] = s[c] + f * xj[c];
    }
    T* xi = x + i * w;
    const T d = l[i * n + i];
    for (std::size_t c = 0; c < w; ++c) xi[c] = (xi[c] - s[c]) / d;
  }
}

}  // namespace

template <Float T>
Tensor<T> CholeskyDecomposition<T>::solve(const Tensor<T>& b) const {
  if (b.ndim() != 1) throw CoreError::invalid_argument("Cholesky solve: `b` must be a 1-D tensor");
  if (b.numel() != n_) throw CoreError::dimension_mismatch({n_}, b.shape());
  std::vector<T> x(b.data().begin(), b.data().end());
  substitute(l_.data(), n_, x.data(), 1);
  return Tensor<T>::from_vec_or_fault(std::move(x), {n_});
}

template <Float T>
Tensor<T> CholeskyDecomposition<T>::inverse() const {
  std::vector<T> x(detail::checked_size(n_, n_), T(0));
  for (std::size_t i = 0; i < n_; ++i) x[i * n_ + i] = T(1);
  constexpr std::size_t kColumns = 64;
  std::vector<T> panel;
  for (std::size_t c0 = 0; c0 < n_; c0 += kColumns) {
    const std::size_t w = std::min(kColumns, n_ - c0);
    panel.resize(n_ * w);
    for (std::size_t i = 0; i < n_; ++i)
      std::copy_n(x.data() + i * n_ + c0, w, panel.data() + i * w);
    substitute(l_.data(), n_, panel.data(), w);
    for (std::size_t i = 0; i < n_; ++i)
      std::copy_n(panel.data() + i * w, w, x.data() + i * n_ + c0);
  }
  return Tensor<T>::from_vec_or_fault(std::move(x), {n_, n_});
}

template <Float T>
T CholeskyDecomposition<T>::log_det() const {
  T s = T(0);
  for (std::size_t i = 0; i < n_; ++i) s = s + std::log(l_[i * n_ + i]);
  return T(2) * s;
}

template class CholeskyDecomposition<double>;

}  // namespace voveve_zida::linalg::decomp::cholesky
