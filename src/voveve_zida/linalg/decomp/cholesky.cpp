#include "voveve_zida/linalg/decomp/cholesky.hpp"

#include <algorithm>
#include <cmath>

#include "voveve_zida/linalg/construct.hpp"
#include "voveve_zida/linalg/gemm_kernel.hpp"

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
    for (std::size_t j = j0; j < j1; ++j) {
      const T* lj = l + j * n;
      T s = sums[(j - j0) * bw + (j - j0)];
      for (std::size_t k = j0; k < j; ++k) s = s + lj[k] * lj[k];
      const T d = a[j * n + j] - s;
      if (d <= T(0)) throw CoreError::invalid_argument("Cholesky: matrix is not positive definite");
      const T ljj = std::sqrt(d);
      l[j * n + j] = ljj;
      // Four rows at a time: their sums are independent chains that overlap
      // in the pipeline, each still formed in ascending k.
      std::size_t i = j + 1;
      for (; i + 4 <= n; i += 4) {
        const T* l0 = l + i * n;
        const T* l1 = l0 + n;
        const T* l2 = l1 + n;
        const T* l3 = l2 + n;
        T t0 = sums[(i - j0) * bw + (j - j0)];
        T t1 = sums[(i + 1 - j0) * bw + (j - j0)];
        T t2 = sums[(i + 2 - j0) * bw + (j - j0)];
        T t3 = sums[(i + 3 - j0) * bw + (j - j0)];
        for (std::size_t k = j0; k < j; ++k) {
          const T f = lj[k];
          t0 = t0 + l0[k] * f;
          t1 = t1 + l1[k] * f;
          t2 = t2 + l2[k] * f;
          t3 = t3 + l3[k] * f;
        }
        l[i * n + j] = (a[i * n + j] - t0) / ljj;
        l[(i + 1) * n + j] = (a[(i + 1) * n + j] - t1) / ljj;
        l[(i + 2) * n + j] = (a[(i + 2) * n + j] - t2) / ljj;
        l[(i + 3) * n + j] = (a[(i + 3) * n + j] - t3) / ljj;
      }
      for (; i < n; ++i) {
        const T* li = l + i * n;
        T t = sums[(i - j0) * bw + (j - j0)];
        for (std::size_t k = j0; k < j; ++k) t = t + li[k] * lj[k];
        l[i * n + j] = (a[i * n + j] - t) / ljj;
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
  out.l_.assign(out.n_ * out.n_, T(0));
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
  std::vector<T> x(n_ * n_, T(0));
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
