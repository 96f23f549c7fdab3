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
  // is 0, or below 1000·epsilon of the magnitude its elimination subtracted
  // through (|a_ik| + Σ_j |l_kj|·|u_jk|, a the input entry it was formed
  // from), or, having lost half its digits that way (below 2^-26 of it for
  // double, 2^-11 for float), below 1000·epsilon of both its row's and its
  // column's largest finite magnitude in a (taken down to a power of two).
  // The first two tests do not depend on the units of any row or column of
  // a; the third asks for smallness against the pivot's row and its column
  // both, so that neither a row nor a column in other units trips it. A NaN
  // or infinite pivot passes. Finite entries whose factors overflow are
  // refused.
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
