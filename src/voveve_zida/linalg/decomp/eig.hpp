#pragma once
// Eigenvalues and eigenvectors of a real symmetric matrix by cyclic Jacobi
// rotations.
#include <cstddef>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace voveve_zida::linalg::decomp::eig {

using tensor::Float;
using tensor::Tensor;

template <Float T>
class EigDecomposition {
 public:
  // InvalidArgument unless a is square; Refused when an eigenvalue lies
  // beyond the double range. Symmetry is assumed, not tested.
  static EigDecomposition decompose_symmetric(const Tensor<T>& a);

  // Column k belongs to eigenvalues[k].
  Tensor<T> eigenvectors() const;

  // Ordered by descending magnitude (sign kept); NaN values come last.
  std::vector<T> eigenvalues;

  std::size_t n() const noexcept { return n_; }

 private:
  EigDecomposition() = default;
  std::vector<T> vectors_;
  std::size_t n_ = 0;
};

}  // namespace voveve_zida::linalg::decomp::eig
