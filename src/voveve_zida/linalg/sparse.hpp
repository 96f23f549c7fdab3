#pragma once
// Sparse matrices: the coordinate (triplet) form and the compressed-row form
// built from it, with a matrix-vector product and an element lookup.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace voveve_zida::linalg::sparse {

using tensor::Scalar;
using tensor::Tensor;

template <Scalar T>
class CsrMatrix;

// Triplets (rows[k], cols[k], values[k]) in any order; positions may repeat.
template <Scalar T>
class CooMatrix {
 public:
  // InvalidArgument when the three lengths differ, then when the first
  // entry in order lies outside nrows × ncols.
  static CooMatrix from_triplets(std::size_t nrows, std::size_t ncols, std::vector<std::size_t> rows,
                                 std::vector<std::size_t> cols, std::vector<T> values);

  // Rows in order, columns ascending within a row, repeated positions summed
  // (stored zeros are kept).
  CsrMatrix<T> to_csr() const;

  const std::vector<std::size_t>& rows() const noexcept { return rows_; }
  const std::vector<std::size_t>& cols() const noexcept { return cols_; }
  const std::vector<T>& values() const noexcept { return values_; }
  std::size_t nrows() const noexcept { return nrows_; }
  std::size_t ncols() const noexcept { return ncols_; }

 private:
  CooMatrix() = default;
  std::vector<std::size_t> rows_;
  std::vector<std::size_t> cols_;
  std::vector<T> values_;
  std::size_t nrows_ = 0;
  std::size_t ncols_ = 0;
};

template <Scalar T>
class CsrMatrix {
 public:
  static CsrMatrix from_triplets(std::size_t nrows, std::size_t ncols, std::vector<std::size_t> rows,
                                 std::vector<std::size_t> cols, std::vector<T> values);

  // y[i] = Σ values[j]·x[col[j]] over row i in storage order, from +0.
  // DimensionMismatch {[ncols], shape of x} unless x is 1-D of length ncols.
  Tensor<T> matvec(const Tensor<T>& x) const;
  // The same product into a caller's buffer of nrows values, for iterative
  // solvers that multiply thousands of times. DimensionMismatch {[ncols],
  // [len(x)]} or {[nrows], [len(y)]} for buffers of other lengths.
  void matvec_into(std::span<const T> x, std::span<T> y) const;
  // matvec_into for a square matrix that also returns x·y, summed in index
  // order as each y[i] is made: the conjugate gradient step needs both, and
  // one pass saves streaming x and y through memory again.
  T matvec_dot_into(std::span<const T> x, std::span<T> y) const;

  // The value stored at (row, col), or nothing when the position holds no
  // entry (including an empty row and a row or column outside the matrix).
  std::optional<T> get(std::size_t row, std::size_t col) const;

  const std::vector<std::size_t>& row_ptr() const noexcept { return row_ptr_; }
  const std::vector<std::size_t>& col_indices() const noexcept { return col_indices_; }
  const std::vector<T>& values() const noexcept { return values_; }
  std::size_t nrows() const noexcept { return nrows_; }
  std::size_t ncols() const noexcept { return ncols_; }
  std::size_t nnz() const noexcept { return values_.size(); }

 private:
  friend class CooMatrix<T>;
  CsrMatrix() = default;
  std::vector<std::size_t> row_ptr_;
  std::vector<std::size_t> col_indices_;
  // The same column indices in 32 bits when they fit: the product streams
  // 12 bytes per entry instead of 16.
  std::vector<std::uint32_t> narrow_cols_;
  std::vector<T> values_;
  std::size_t nrows_ = 0;
  std::size_t ncols_ = 0;
};

}  // namespace voveve_zida::linalg::sparse
