#include "voveve_zida/linalg/decomp/cholesky.hpp"

#include <algorithm>
#include <cmath>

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

template <class T>
void factor(const T* a, std::size_t n, T* l) {
  std::vector<T> lt;    // Lᵀ of the finished columns, rows k < j0: lt[k][j] = L[j][k]
  std::vector<T> sums;  // sums[(i − j0)·bw + (j − j0)] for i ≥ j0, j in the block
  std::vector<T> panel, t;
  for (std::size_t j0 = 0; j0 < n; j0 += kBlock) {
    const std::size_t j1 = std::min(n, j0 + kBlock);
    const std::size_t bw = j1 - j0;
    const std::size_t rows = n - j0;
    sums.assign(rows * bw, T(0));
    if (j0 > 0) {
      lt.resize(j0 * bw);
      for (std::size_t k = 0; k < j0; ++k)
        for (std::size_t j = j0; j < j1; ++j) lt[k * bw + (j - j0)] = l[j * n + k];
      blas::detail::gemm_accumulate_strided<T>(rows, bw, j0, T(1), l + j0 * n, n, lt.data(), bw,
                                               sums.data(), bw);
    }
    // The block's columns of L, column-major over the rows i ≥ j0
    // (panel[(k − j0)·rows + (i − j0)] = L[i][k]), so that each column's sums
    // run across rows in contiguous, vectorised loops; t holds column j of
    // the sums while it is completed.
    panel.assign(bw * rows, T(0));
    t.resize(rows);
    for (std::size_t j = j0; j < j1; ++j) {
      const std::size_t jr = j - j0;
      for (std::size_t r = 0; r < rows; ++r) t[r] = sums[r * bw + jr];
      for (std::size_t k = j0; k < j; ++k) {
        const T f = panel[(k - j0) * rows + jr];
        const T* col = panel.data() + (k - j0) * rows;
        for (std::size_t r = jr; r < rows; ++r) t[r] = t[r] + col[r] * f;
      }
      const T d = a[j * n + j] - t[jr];
      if (d <= T(0)) throw CoreError::invalid_argument("Cholesky: matrix is not positive definite");
      const T ljj = std::sqrt(d);
      T* out = panel.data() + jr * rows;
      out[jr] = ljj;
      l[j * n + j] = ljj;
      for (std::size_t r = jr + 1; r < rows; ++r) {
        const T v = (a[(j0 + r) * n + j] - t[r]) / ljj;
        out[r] = v;
        l[(j0 + r) * n + j] = v;
      }
    }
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
  for (std::size_t i = 0; i < n; ++i) {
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
