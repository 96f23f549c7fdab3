#pragma once
// LU factorisation with partial pivoting, P·A = L·U, and the solver, inverse
// and determinant built on it.
#include <cstddef>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace voveve_zida::linalg {
template <tensor::Float T>
tensor::Tensor<T> solve(const tensor::Tensor<T>& a, const tensor::Tensor<T>& b);
template <tensor::Float T>
tensor::Tensor<T> inv(const tensor::Tensor<T>& a);
template <tensor::Float T>
T det(const tensor::Tensor<T>& a);
}  // namespace voveve_zida::linalg

namespace voveve_zida::linalg::decomp::lu {

using tensor::Float;
using tensor::Tensor;

template <Float T>
class LuDecomposition {
 public:
  // InvalidArgument unless a is a square matrix. The matrix is factored
  // equilibrated, R·A·C, with R and C diagonal powers of two read from its
  // finite entries (so the scaled entries are exact): when the rows'
  // largest magnitudes lie further apart than the columns' (and 2^4 or
  // more), each row scaled to a largest magnitude in [1, 2) and then each
  // column of that matrix; otherwise each column so when the column scales
  // are spread (the smallest below 0.1 of the largest), then each row of that
  // matrix alike when the rows' largest magnitudes lie that far apart; all
  // rows by the one scale of the largest entry when the matrix needs none of
  // this but lies beyond [min / epsilon, epsilon / min]. Otherwise it is
  // factored as given. A triangular matrix, or one whose rows and columns can be
  // permuted into a triangular one, is kept as that triangle and solved by
  // substitution; any other is factored once with partial pivoting.
  // SingularMatrix when a pivot is exactly 0 or the matrix is singular to
  // working precision: its componentwise condition ρ = ρ(|A⁻¹|·|A|), which
  // no scaling or permutation of rows and columns changes, estimated from
  // the factors, reaches 0.4 / epsilon; or when the factors' answers cannot
  // be made good (growth): one probe system, b_i = ± the largest magnitude
  // of row i of A·C, is solved and checked as solve checks its answers, so
  // that solve, inverse and det share one verdict. Factors that answer the
  // probe within max(8, n)·epsilon and read the matrix as singular are
  // believed. Otherwise factors that fail either test are those of partial
  // pivoting meeting entries in units far apart (growth, or pivots small in
  // their own units), and the matrix is factored again: on the diagonal of
  // the maximum-product matching (the column order that makes the product
  // of the diagonal's magnitudes largest, which no scaling changes), scaled
  // by powers of two from its dual variables, and judged by the same
  // estimate and probe; SingularMatrix when those fail too (or no such
  // diagonal exists). det() and every answer then come from the factors
  // that passed. A triangle has ρ = 1: it is singular only with a 0 on its
  // diagonal. A matrix with a NaN or an infinity is not judged: they spread
  // into the results. Finite entries whose factors overflow are refused.
  // keep_matrix false: only inverse() and det() will be asked for, and A is
  // not kept for the check (solve then returns the substitutions' answer,
  // and inverse the factors' inverse, unchecked).
  static LuDecomposition decompose(const Tensor<T>& a, bool keep_matrix = true);

  // x with A·x = b. InvalidArgument unless b is 1-D; DimensionMismatch {[n], b's shape};
  // a solution (or inverse) of finite values that overflows is refused. The
  // answer is checked by its componentwise backward error,
  // max_i |b − A·x|_i / (|A|·|x| + |b|)_i: an answer that a residual in
  // working precision, with a rigorous bound on its rounding, shows to be
  // within 8·epsilon is returned as it is; otherwise the error is formed
  // again (the residual in double precision for single-precision input, with
  // exact products for double) and, above 8·epsilon, the answer refined
  // while the error is above epsilon and halves. An answer whose entries lie
  // near or below the smallest normal number, where no answer keeps its
  // last digits, is refined further and judged with each row's denominator
  // raised by Σ_j |A_ij| times the smallest normal number. Rows of A whose
  // largest magnitude lies below 2^digits times the smallest normal number
  // are checked lifted to unit size by exact powers of two. An answer whose
  // error stays above max(8, n)·epsilon is answered from the matched factors
  // (see decompose) when theirs can be made good; otherwise it is refused as
  // Refused "solve: no answer within working precision for this right-hand
  // side": the matrix passed its verdict, the refusal is about b.
  Tensor<T> solve(const Tensor<T>& b) const;
  // A⁻¹. Where the factors may not answer every right-hand side well (an
  // equilibrated matrix: units far apart within its rows and columns can
  // leave factors that answer the probe and still leave columns with no
  // digit right; or factors whose probe answer came beyond
  // max(8, n)·epsilon; or the matched factors), each column is checked as
  // solve checks its answer to that column of I: a column within
  // max(8, n)·epsilon is kept as it came, a larger error is refined as solve
  // refines. When a column cannot be made good the inverse is formed again
  // from the matched factors and checked alike; from order 128, when these
  // factors leave more than n/8 columns beyond the bound (shown on a sample
  // of the columns first), the matched factors' inverse is tried before
  // any column is refined. When neither is made good (columns whose products
  // with rows in the smallest units fall below the normal range, where no
  // residual in A's units keeps their digits), each column refused in A's
  // units is checked and refined in the factored system's units, the
  // matched factors' first, and rounded once into A's units; refused as
  // SingularMatrix if that fails on both. Any other inverse (an ordinary
  // matrix, in like units) is the factors' own, unchecked, at the factors'
  // cost. Refused when a finite inverse overflows.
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

  // The factors of R·A·C, packed (those of A when it is not equilibrated);
  // for a permuted triangle, the triangle itself (see triangular()).
  const std::vector<T>& lu() const noexcept { return lu_; }
  const std::vector<std::size_t>& perm() const noexcept { return perm_; }
  std::size_t n() const noexcept { return n_; }
  T sign() const noexcept { return sign_; }
  // Whether lu() holds the lower triangle B with B[i][j] = (R·A·C)[perm()[i]][column_perm()[j]].
  bool triangular() const noexcept { return triangular_; }
  const std::vector<std::size_t>& column_perm() const noexcept { return col_perm_; }

 private:
  LuDecomposition() = default;
  // Whether A is kept for solve's check (a caller that holds A passes it to solve_with).
  enum class Keep { kAlways, kNever };
  static LuDecomposition factor(const Tensor<T>& a, Keep keep);
  // The factors of the n×n m (finite, not a triangle) from the matching that
  // makes the product of the diagonal's magnitudes largest, with the scaling
  // from its dual variables (see lu_matching.cpp), judged by the same
  // estimate and probe; false when there are none or they fail.
  static bool rematched(const T* m, std::size_t n, LuDecomposition& out);
  // solve and inverse, the residual taken against m (A, or null for unchecked).
  Tensor<T> solve_with(const Tensor<T>& b, const T* m) const;
  Tensor<T> inverse_with(const T* m) const;
  // The inverse through these factors, unchecked; and whether each of its
  // columns, checked against m and refined as solve refines, is made good.
  // in_units false: the inverse of the factored system R·A·C, not yet
  // taken to A's units (by to_units).
  std::vector<T> inverse_of_factors(bool in_units = true) const;
  void to_units(std::vector<T>& x) const;
  // in_units: a column the check in A's units refuses is solved again,
  // checked and refined in the factored system's units, F·y = e_j for
  // F = R·A·C, where the scaled entries are near 1 and no product falls
  // below the normal range; column j is then 2^r_j·C·y, rounded once into
  // A's units. x holds the unchecked inverse of these factors on entry.
  // x holds the inverse of the factored system (inverse_of_factors(false)),
  // checked there first and then taken to A's units; a column that passes
  // there is kept as it came.
  // defer, when given: where these are not the matched factors and the
  // bound in the factored system's units leaves more than n/8 columns open,
  // the check stops there and returns false, x untouched and *defer
  // holding each column's decision; given back so, the check goes on from
  // those decisions.
  bool columns_refined(const T* m, std::vector<T>& x, bool in_units = false,
                       std::vector<unsigned char>* defer = nullptr) const;
  // Whether more than one of eight columns of the factored system's inverse,
  // spread over the order and checked against R·A·C as the whole inverse's
  // are, is left open (these factors not triangular, R·A·C kept exactly).
  bool sample_left_open() const;
  template <tensor::Float U>
  friend tensor::Tensor<U> voveve_zida::linalg::solve(const tensor::Tensor<U>& a, const tensor::Tensor<U>& b);
  template <tensor::Float U>
  friend tensor::Tensor<U> voveve_zida::linalg::inv(const tensor::Tensor<U>& a);
  template <tensor::Float U>
  friend U voveve_zida::linalg::det(const tensor::Tensor<U>& a);
  // det, with the matched factors formed from m (A, or null) where these
  // needed refining to answer the probe; and the product of the pivots.
  T det_with(const T* m) const;
  T pivot_product() const;
  // The partial-pivoting factors of a triangle's matrix, for l(), u() and p().
  LuDecomposition general() const;
  // x ← A⁻¹·v through the factors, in A's units; and the refinement that
  // checks x against m = A.
  // lift, when given: v's row i is in units 2^lift[i] times A's (see lifts_).
  void solve_vector(const T* v, T* x, const int* lift = nullptr) const;
  // Whether x, checked against m = A and refined, ends within the bound
  // solve holds its answers to; first, when given, receives the backward
  // error of the answer as it came (0 when plainly within 8·epsilon).
  // An answer within accept·epsilon is kept as it came (solve's own: 8).
  bool refined(const T* m, const T* b, std::vector<T>& x, double* first = nullptr, double accept = 8.0) const;
  // refined's check and refinement on m and b whose rows are lifted by 2^lift[i] (or as given).
  bool checked(const T* m, const T* b, std::vector<T>& x, double* first, const int* lift, double accept) const;
  // Whether the checked answer of these factors of m to one probe system
  // can be brought within that bound; tops holds the largest magnitude of
  // each row of m, and first receives that answer's backward error as it came.
  bool probe(const T* m, const T* tops, double& first) const;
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
  // The triangle's column order, and A (for the residual of each solution;
  // empty when only the inverse or determinant is wanted).
  std::vector<std::size_t> col_perm_;
  std::vector<T> matrix_;
  // R·A·C as the factorisation formed it, kept where the inverse's columns
  // are checked (empty otherwise), and whether its entries are known to be
  // exactly A's scaled (none rounded below the normal range).
  std::vector<T> factored_;
  bool factored_exact_ = false;
  bool triangular_ = false;
  bool finite_ = true;
  // Whether the inverse is checked column by column (factors of a scaled
  // matrix, or whose probe answer needed refining), and whether these are the
  // matched factors (no second factorisation is left to try).
  bool check_columns_ = false;
  // Rows of A whose largest magnitude lies so far down that their products
  // with an answer lose digits below the normal range are checked lifted by
  // 2^lifts_[i] (exactly); empty when there are none.
  std::vector<int> lifts_;
  bool matched_ = false;
  // Whether the probe's answer from these factors needed refining (beyond
  // max(8, n)·epsilon as it came; false when there was no probe).
  bool probe_refined_ = false;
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
