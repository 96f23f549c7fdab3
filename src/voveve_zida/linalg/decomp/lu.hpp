#pragma once
// LU factorisation with partial pivoting, P·A = L·U, and the solver, inverse
// and determinant built on it.
#include <cstddef>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace voveve_zida::linalg::decomp::lu {

using tensor::Float;
using tensor::Tensor;

template <Float T>
class LuDecomposition {
 public:
  // InvalidArgument unless a is a square matrix. SingularMatrix when a pivot
  // is 0, or when all three hold for it, with S = |a_ik| + Σ_{j<k} |l_kj|·|u_jk|
  // the magnitude the k-th pivot's elimination subtracted through (a_ik the
  // input entry it was formed from; k + 1 terms):
  //   - it has lost half the digits its sum can keep: below √((k+1)·epsilon)·S;
  //   - it is below 1000·epsilon of its column's largest finite magnitude in a;
  //   - it is below 1000·epsilon of S, or of its row's largest finite
  //     magnitude in a
  // (the largest magnitudes taken down to a power of two). The column test
  // alone would refuse the pivots of every other row once one row is written
  // in much larger units; the other two compare the pivot with magnitudes
  // that the units of its own row (or column) scale alike with it, so that
  // another row's units do not change them. A NaN or infinite pivot passes.
  // Finite entries whose factors overflow are refused.
  static LuDecomposition decompose(const Tensor<T>& a);

  // x with A·x = b. InvalidArgument unless b is 1-D; DimensionMismatch {[n], b's shape};
  // a solution (or inverse) of finite values that overflows is refused.
  Tensor<T> solve(const Tensor<T>& b) const;
  Tensor<T> inverse() const;
  // Refused when the determinant of finite factors lies beyond the largest
  // number or below the smallest one (where it would read as infinite, or as
  // the 0 of a singular matrix).
  T det() const;
  Tensor<T> l() const;
  Tensor<T> u() const;
  Tensor<T> p() const;

  const std::vector<T>& lu() const noexcept { return lu_; }
  const std::vector<std::size_t>& perm() const noexcept { return perm_; }
  std::size_t n() const noexcept { return n_; }
  T sign() const noexcept { return sign_; }

 private:
  LuDecomposition() = default;
  std::vector<T> lu_;
  std::vector<std::size_t> perm_;
  std::size_t n_ = 0;
  T sign_ = T(1);
};

}  // namespace voveve_zida::linalg::decomp::lu

namespace voveve_zida::linalg {

// One-line compositions over the LU factorisation; a's errors come before b's.
template <tensor::Float T>
T det(const tensor::Tensor<T>& a);
template <tensor::Float T>
tensor::Tensor<T> inv(const tensor::Tensor<T>& a);
template <tensor::Float T>
tensor::Tensor<T> solve(const tensor::Tensor<T>& a, const tensor::Tensor<T>& b);

}  // namespace voveve_zida::linalg
