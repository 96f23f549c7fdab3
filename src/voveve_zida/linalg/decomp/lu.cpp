#include "voveve_zida/linalg/decomp/lu.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "voveve_zida/linalg/decomp/internal/triangular.hpp"
#include "voveve_zida/linalg/internal/construct.hpp"
#include "voveve_zida/linalg/internal/gemm_kernel.hpp"

namespace voveve_zida::linalg::decomp::lu {
namespace {

using error::CoreError;

template <class T>
constexpr T pivot_threshold = T(1000) * tensor::epsilon<T>;

// Columns are eliminated in panels. Inside a panel the elimination runs on
// the panel's columns only; the rows of U right of the panel and then the
// trailing block receive the panel's updates afterwards, the trailing block
// through the matrix-product kernel. Every element still receives the
// updates of the steps k in ascending order, each as x − u·f with the
// product rounded first, so the factors equal those of the column-by-column
// elimination bit for bit; only the memory traffic changes.
constexpr std::size_t kPanel = 32;

template <class T>
void factor(std::vector<T>& lu, std::vector<std::size_t>& perm, T& sign, std::size_t n) {
  T* a = lu.data();
  for (std::size_t k0 = 0; k0 < n; k0 += kPanel) {
    const std::size_t k1 = std::min(n, k0 + kPanel);
    for (std::size_t k = k0; k < k1; ++k) {
      std::size_t p = k;
      T best = std::abs(a[k * n + k]);
      for (std::size_t i = k + 1; i < n; ++i) {
        const T v = std::abs(a[i * n + k]);
        if (v > best) {
          best = v;
          p = i;
        }
      }
      if (p != k) {
        std::swap_ranges(a + k * n, a + k * n + n, a + p * n);
        std::swap(perm[k], perm[p]);
        sign = -sign;
      }
      const T pivot = a[k * n + k];
      if (std::abs(pivot) < pivot_threshold<T>) throw CoreError::singular_matrix();
      const T* urow = a + k * n;
      for (std::size_t i = k + 1; i < n; ++i) {
        T* row = a + i * n;
        const T f = row[k] / pivot;
        row[k] = f;
        for (std::size_t j = k + 1; j < k1; ++j) row[j] = row[j] - urow[j] * f;
      }
    }
    if (k1 == n) break;
    // Rows of U right of the panel.
    for (std::size_t k = k0; k < k1; ++k) {
      const T* urow = a + k * n;
      for (std::size_t i = k + 1; i < k1; ++i) {
        T* row = a + i * n;
        const T f = row[k];
        for (std::size_t j = k1; j < n; ++j) row[j] = row[j] - urow[j] * f;
      }
    }
    // Trailing block: x + u·(f·(−1)) is x − u·f exactly.
    blas::detail::gemm_accumulate_strided<T>(n - k1, n - k1, k1 - k0, T(-1), a + k1 * n + k0, n,
                                             a + k0 * n + k1, n, a + k1 * n + k1, n);
  }
}

}  // namespace

template <Float T>
LuDecomposition<T> LuDecomposition<T>::decompose(const Tensor<T>& a) {
  if (a.ndim() != 2) throw CoreError::invalid_argument("LU decomposition requires a 2-D tensor (matrix)");
  if (a.shape()[0] != a.shape()[1]) throw CoreError::invalid_argument("LU decomposition requires a square matrix");
  LuDecomposition out;
  out.n_ = a.shape()[0];
  out.lu_.assign(a.data().begin(), a.data().end());
  out.perm_.resize(out.n_);
  for (std::size_t i = 0; i < out.n_; ++i) out.perm_[i] = i;
  out.sign_ = T(1);
  factor(out.lu_, out.perm_, out.sign_, out.n_);
  return out;
}

template <Float T>
Tensor<T> LuDecomposition<T>::solve(const Tensor<T>& b) const {
  if (b.ndim() != 1) throw CoreError::invalid_argument("solve: `b` must be a 1-D tensor");
  if (b.numel() != n_) throw CoreError::dimension_mismatch({n_}, b.shape());
  std::vector<T> y(n_);
  for (std::size_t i = 0; i < n_; ++i) y[i] = b.raw()[perm_[i]];
  triangular::forward_unit_lower(lu_.data(), n_, y.data());
  triangular::backward_upper(lu_.data(), n_, y.data());
  return Tensor<T>::from_vec_or_fault(std::move(y), {n_});
}

template <Float T>
Tensor<T> LuDecomposition<T>::inverse() const {
  // All unit vectors at once: column j of the work matrix is the right-hand
  // side e_j, and each column sees exactly the operations of its own solve.
  std::vector<T> x(detail::checked_size(n_, n_), T(0));
  for (std::size_t i = 0; i < n_; ++i) x[i * n_ + perm_[i]] = T(1);
  triangular::forward_unit_lower_many(lu_.data(), n_, x.data(), n_);
  triangular::backward_upper_many(lu_.data(), n_, x.data(), n_);
  return Tensor<T>::from_vec_or_fault(std::move(x), {n_, n_});
}

template <Float T>
T LuDecomposition<T>::det() const {
  T d = sign_;
  for (std::size_t i = 0; i < n_; ++i) d = d * lu_[i * n_ + i];
  return d;
}

template <Float T>
Tensor<T> LuDecomposition<T>::l() const {
  std::vector<T> out(detail::checked_size(n_, n_), T(0));
  for (std::size_t i = 0; i < n_; ++i) {
    for (std::size_t j = 0; j < i; ++j) out[i * n_ + j] = lu_[i * n_ + j];
    out[i * n_ + i] = T(1);
  }
  return detail::by_construction(std::move(out), {n_, n_}, "L data length equals n*n by construction");
}

template <Float T>
Tensor<T> LuDecomposition<T>::u() const {
  std::vector<T> out(detail::checked_size(n_, n_), T(0));
  for (std::size_t i = 0; i < n_; ++i)
    for (std::size_t j = i; j < n_; ++j) out[i * n_ + j] = lu_[i * n_ + j];
  return detail::by_construction(std::move(out), {n_, n_}, "U data length equals n*n by construction");
}

template <Float T>
Tensor<T> LuDecomposition<T>::p() const {
  std::vector<T> out(detail::checked_size(n_, n_), T(0));
  for (std::size_t i = 0; i < n_; ++i) out[i * n_ + perm_[i]] = T(1);
  return detail::by_construction(std::move(out), {n_, n_}, "P data length equals n*n by construction");
}

template class LuDecomposition<double>;
template class LuDecomposition<float>;

}  // namespace voveve_zida::linalg::decomp::lu

namespace voveve_zida::linalg {

template <tensor::Float T>
T det(const tensor::Tensor<T>& a) {
  return decomp::lu::LuDecomposition<T>::decompose(a).det();
}
template <tensor::Float T>
tensor::Tensor<T> inv(const tensor::Tensor<T>& a) {
  return decomp::lu::LuDecomposition<T>::decompose(a).inverse();
}
template <tensor::Float T>
tensor::Tensor<T> solve(const tensor::Tensor<T>& a, const tensor::Tensor<T>& b) {
  return decomp::lu::LuDecomposition<T>::decompose(a).solve(b);
}

template double det<double>(const tensor::Tensor<double>&);
template float det<float>(const tensor::Tensor<float>&);
template tensor::Tensor<double> inv<double>(const tensor::Tensor<double>&);
template tensor::Tensor<float> inv<float>(const tensor::Tensor<float>&);
template tensor::Tensor<double> solve<double>(const tensor::Tensor<double>&, const tensor::Tensor<double>&);
template tensor::Tensor<float> solve<float>(const tensor::Tensor<float>&, const tensor::Tensor<float>&);

}  // namespace voveve_zida::linalg
