#pragma once
// Cholesky factorisation A = L·Lᵀ of a symmetric positive-definite matrix,
// reading only A's diagonal and lower triangle.
#include <cstddef>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace voveve_zida::linalg::decomp::cholesky {

using tensor::Float;
using tensor::Tensor;

template <Float T>
class CholeskyDecomposition {
 public:
  // InvalidArgument unless a is square, and "Cholesky: matrix is not positive
  // definite" at the first pivot d <= 0 (exact comparison; NaN passes).
  static CholeskyDecomposition decompose(const Tensor<T>& a);

  Tensor<T> l() const;
  Tensor<T> solve(const Tensor<T>& b) const;
  Tensor<T> inverse() const;
  // 2·Σ ln L[i][i]; 0 for the empty matrix.
  T log_det() const;

  const std::vector<T>& l_data() const noexcept { return l_; }
  std::size_t n() const noexcept { return n_; }

 private:
  CholeskyDecomposition() = default;
  std::vector<T> l_;
  std::size_t n_ = 0;
};

}  // namespace voveve_zida::linalg::decomp::cholesky
