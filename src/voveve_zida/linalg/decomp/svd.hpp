#pragma once
// Full singular value decomposition A = U·diag(s)·Vᵀ of any m×n matrix by
// one-sided (Hestenes) Jacobi rotations.
#include <cstddef>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace voveve_zida::linalg::decomp::svd {

using tensor::Float;
using tensor::Tensor;

// A singular value below this fraction (the f64 machine epsilon) of the
// largest, taken down to a power of two, counts as zero when the condition
// number is formed.
inline constexpr double kSingularTolerance = 2.220446049250313e-16;

template <Float T>
class SvdDecomposition {
 public:
  // InvalidArgument unless a is 2-D; Refused when a singular value lies
  // beyond the double range. Wide matrices are factored through their transpose.
  static SvdDecomposition decompose(const Tensor<T>& a);
  // The factorisation of the m×n row-major matrix a, m ≥ n. Without form_u,
  // U is left empty (u() must not be called): s and Vᵀ are the same bits.
  static SvdDecomposition svd_tall(const T* a, std::size_t m, std::size_t n, bool form_u = true);

  // The singular values and Vᵀ of decompose(a), without forming U, whose m×m
  // values dominate the cost for tall matrices.
  struct RightFactors {
    std::vector<T> s;
    std::vector<T> vt;  // n×n, row-major
  };
  static RightFactors right_factors(const Tensor<T>& a);

  Tensor<T> s() const;
  Tensor<T> u() const;
  Tensor<T> vt() const;

  const std::vector<T>& singular_values() const noexcept { return s_; }
  // The number of singular values above tol.
  std::size_t rank(T tol) const noexcept;
  // The largest singular value over the smallest: 0 for an empty matrix,
  // infinity when the smallest is 0 or below kSingularTolerance times the
  // largest power of two at or below the largest. Taken from the values of
  // the matrix scaled to unit size, so a smallest value that underflows
  // when scaled back does not change it.
  T condition_number() const noexcept;
  std::size_t m() const noexcept { return m_; }
  std::size_t n() const noexcept { return n_; }

 private:
  SvdDecomposition() = default;
  std::vector<T> u_;
  std::vector<T> s_;
  std::vector<T> vt_;
  std::size_t m_ = 0;
  std::size_t n_ = 0;
  T condition_ = T(0);
};

// The least-squares x of a·x = b with the smallest norm (shape [n]), for a
// matrix a of any rank: singular values up to max(m, n)·ε times the largest
// count as zero. InvalidArgument unless a is 2-D and b 1-D; DimensionMismatch
// {[m], b's shape} unless b has m entries; Refused when a coefficient lies
// beyond the double range.
template <Float T>
Tensor<T> min_norm_lstsq(const Tensor<T>& a, const Tensor<T>& b);

// The completion of U for tall matrices projects its first trial vectors a
// group at a time; off, one column at a time (the same bits; for tests).
void use_grouped_completion(bool on) noexcept;

}  // namespace voveve_zida::linalg::decomp::svd
