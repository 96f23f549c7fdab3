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
  // InvalidArgument unless a is a square matrix. The matrix may be factored
  // equilibrated, R·A·C, with R and C diagonal powers of two read from its
  // finite entries: each column scaled to a largest magnitude in [1, 2) when
  // those column scales are spread (the smallest below 0.1 of the largest),
  // then each row of that matrix alike when the rows' largest magnitudes lie
  // so far apart that the multipliers between them would leave the normal
  // range, or when the pivots of the rows as given fall below it; all rows
  // by the one scale of the largest entry when the matrix needs neither but
  // lies beyond [min / epsilon, epsilon / min]. Otherwise it is factored as
  // given. SingularMatrix when a pivot is exactly 0 or the matrix is
  // singular to working precision: with ρ its componentwise condition, an
  // estimate of ρ(|A⁻¹|·|A|) (which no scaling of rows or columns changes),
  // every relative change of the entries within (3 + 2√2)·n / ρ, which
  // includes the smallest one that makes A singular, is at most
  // 1000·epsilon. A triangular matrix (ρ = 1) is singular exactly when a
  // diagonal entry is 0. A matrix with a NaN or an infinity is not
  // judged: they spread into the results. Finite entries whose factors
  // overflow are refused.
  static LuDecomposition decompose(const Tensor<T>& a);

  // x with A·x = b. InvalidArgument unless b is 1-D; DimensionMismatch {[n], b's shape};
  // a solution (or inverse) of finite values that overflows is refused.
  Tensor<T> solve(const Tensor<T>& b) const;
  Tensor<T> inverse() const;
  // Refused when the determinant of finite factors lies beyond the largest
  // number or below the smallest one (where it would read as infinite, or as
  // the 0 of a singular matrix).
  T det() const;
  // P·A = L·U, the factors of R·A·C mapped back to A's units; refused when
  // a finite factor lies beyond the largest number there, or a normal one
  // below the smallest normal number (rows in units far apart meeting in
  // one entry of L or U).
  Tensor<T> l() const;
  Tensor<T> u() const;
  Tensor<T> p() const;

  // The factors of R·A·C, packed (those of A when it is not equilibrated).
  const std::vector<T>& lu() const noexcept { return lu_; }
  const std::vector<std::size_t>& perm() const noexcept { return perm_; }
  std::size_t n() const noexcept { return n_; }
  T sign() const noexcept { return sign_; }

 private:
  LuDecomposition() = default;
  void refuse_overflow(const std::vector<T>& factor) const;
  void refuse_underflow(const std::vector<T>& factor, bool lower) const;
  // The exponent of the scale of the row in place i, and of column j.
  int pivot_row_exp(std::size_t i) const noexcept { return row_exp_.empty() ? 0 : row_exp_[perm_[i]]; }
  int column_exp(std::size_t j) const noexcept { return col_exp_.empty() ? 0 : col_exp_[j]; }
  std::vector<T> lu_;
  // R = 2^row_exp_[i] and C = 2^col_exp_[j] on their diagonals, each empty
  // when that side is not scaled.
  std::vector<int> row_exp_;
  std::vector<int> col_exp_;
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
