/*
 * Turns coordinate triplets into compressed rows, then multiplies or searches the result. Lengths
 * and bounds are checked once, when the triplets are taken in; the conversion sorts and merges
 * them, and the products and the lookup then trust the stored indices. Row i owns the entries from
 * row_ptr_[i] up to row_ptr_[i + 1] in the parallel column and value arrays, and the lookup also
 * needs the columns there to be strictly ascending.
 */
#include "voveve_zida/linalg/sparse.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <type_traits>

namespace voveve_zida::linalg::sparse {
namespace {

using error::CoreError;

// Integers are added in their unsigned type so that overflow wraps instead of being undefined: for
// 32 bits, 2147483647 + 1 gives -2147483648.
template <class T>
inline T add(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
  } else {
    return a + b;
  }
}
// Wraps like add. This holds for the 32- and 64-bit integers instantiated below; a 16-bit unsigned
// operand would be promoted to signed int, where the product can overflow.
template <class T>
inline T mul(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) * static_cast<U>(b)));
  } else {
    return a * b;
  }
}

}  // namespace

template <Scalar T>
CooMatrix<T> CooMatrix<T>::from_triplets(std::size_t nrows, std::size_t ncols,
                                         std::vector<std::size_t> rows,
                                         std::vector<std::size_t> cols, std::vector<T> values) {
  if (rows.size() != cols.size() || rows.size() != values.size())
    throw CoreError::invalid_argument("rows, cols, and values must have the same length");
  // Later code indexes by these values unchecked, so this loop is what keeps to_csr and the
  // products inside their arrays. With zero rows or columns, only an empty triplet list passes.
  for (std::size_t k = 0; k < rows.size(); ++k)
    if (rows[k] >= nrows || cols[k] >= ncols)
      throw CoreError::invalid_argument("index out of bounds for matrix dimensions");
  CooMatrix m;
  m.rows_ = std::move(rows);
  m.cols_ = std::move(cols);
  m.values_ = std::move(values);
  m.nrows_ = nrows;
  m.ncols_ = ncols;
  return m;
}

template <Scalar T>
CsrMatrix<T> CooMatrix<T>::to_csr() const {
  const std::size_t nnz = values_.size();
  // nrows + 1 row pointers: a row count of SIZE_MAX would wrap to none. Like
  // any other allocation beyond memory, that is not a matrix error.
  if (nrows_ == std::numeric_limits<std::size_t>::max()) throw std::length_error("too many rows for a sparse matrix");
  CsrMatrix<T> out;
  out.nrows_ = nrows_;
  out.ncols_ = ncols_;
  // Counting sort by row keeps each row's entries in input order.
  std::vector<std::size_t> ptr(nrows_ + 1, 0);
  // Counts land one slot to the right so that the running sum turns them into row starts: rows {0,
  // 2, 2} of 3 give {0, 1, 0, 2}, then {0, 1, 1, 3}.
  for (std::size_t k = 0; k < nnz; ++k) ++ptr[rows_[k] + 1];
  for (std::size_t i = 1; i <= nrows_; ++i) ptr[i] += ptr[i - 1];
  std::vector<std::size_t> cols(nnz);
  std::vector<T> vals(nnz);
  {
    // The write positions advance in a copy, because ptr must still hold the row bounds for the
    // merge below.
    std::vector<std::size_t> next(ptr.begin(), ptr.end() - 1);
    for (std::size_t k = 0; k < nnz; ++k) {
      const std::size_t d = next[rows_[k]]++;
      cols[d] = cols_[k];
      vals[d] = values_[k];
    }
  }
  // Sort each row by column (stably, so repeated positions keep input
  // order) and sum repeats, compacting everything into the output as we go.
  out.row_ptr_.assign(nrows_ + 1, 0);
  out.col_indices_.reserve(nnz);
  out.values_.reserve(nnz);
  std::vector<std::size_t> perm;
  for (std::size_t i = 0; i < nrows_; ++i) {
    const std::size_t s = ptr[i], e = ptr[i + 1];
    if (s < e) {
      perm.resize(e - s);
      std::iota(perm.begin(), perm.end(), std::size_t{0});
      // Sorting offsets rather than entries keeps each column paired with its value; perm is
      // reused from row to row.
      std::stable_sort(perm.begin(), perm.end(),
                       [&](std::size_t x, std::size_t y) { return cols[s + x] < cols[s + y]; });
      std::size_t w_col = cols[s + perm[0]];
      T w_val = vals[s + perm[0]];
      // The current run is held back until the column changes: columns {1, 1, 4} with values {2,
      // 3, 5} become (1, 5) and (4, 5). The last run has no successor, so it is pushed after the
      // loop.
      for (std::size_t r = 1; r < perm.size(); ++r) {
        const std::size_t c = cols[s + perm[r]];
        const T v = vals[s + perm[r]];
        if (c == w_col) {
          w_val = add(v, w_val);
        } else {
          out.col_indices_.push_back(w_col);
          out.values_.push_back(w_val);
          w_col = c;
          w_val = v;
        }
      }
      out.col_indices_.push_back(w_col);
      out.values_.push_back(w_val);
    }
    // Set for empty rows too, giving them equal start and end. Merged repeats shift later rows, so
    // ptr cannot serve as the final row pointers.
    out.row_ptr_[i + 1] = out.values_.size();
  }
  // Column indices are below ncols_, so they fit in 32 bits here. Wider matrices leave
  // narrow_cols_ empty, which the products detect by its size.
  if (ncols_ <= std::size_t{UINT32_MAX})
    out.narrow_cols_.assign(out.col_indices_.begin(), out.col_indices_.end());
  return out;
}

template <Scalar T>
CsrMatrix<T> CsrMatrix<T>::from_triplets(std::size_t nrows, std::size_t ncols,
                                         std::vector<std::size_t> rows,
                                         std::vector<std::size_t> cols, std::vector<T> values) {
  return CooMatrix<T>::from_triplets(nrows, ncols, std::move(rows), std::move(cols),
                                     std::move(values))
      .to_csr();
}

template <Scalar T>
Tensor<T> CsrMatrix<T>::matvec(const Tensor<T>& x) const {
  // Must precede the span below, which takes ncols_ elements from the raw pointer on trust.
  if (x.ndim() != 1 || x.numel() != ncols_) throw CoreError::dimension_mismatch({ncols_}, x.shape());
  std::vector<T> y(nrows_);
  matvec_into(std::span<const T>(x.raw(), ncols_), y);
  return Tensor<T>::from_vec_or_fault(std::move(y), {nrows_});
}

template <Scalar T>
void CsrMatrix<T>::matvec_into(std::span<const T> x, std::span<T> y) const {
  if (x.size() != ncols_) throw CoreError::dimension_mismatch({ncols_}, {x.size()});
  if (y.size() != nrows_) throw CoreError::dimension_mismatch({nrows_}, {y.size()});
  const T* px = x.data();
  T* py = y.data();
  const std::size_t* rp = row_ptr_.data();
  const T* v = values_.data();
  // The generic lambda is compiled for both index widths, so the width is chosen once per call,
  // not per entry. x and y must not overlap, since later rows still read x after y[i] is written.
  auto rows = [&](const auto* ci) {
    for (std::size_t i = 0; i < nrows_; ++i) {
      T s = T(0);
      for (std::size_t j = rp[i]; j < rp[i + 1]; ++j) s = add(s, mul(v[j], px[ci[j]]));
      py[i] = s;
    }
  };
  // Sizes also match when there are no entries at all; then neither index array is read.
  if (narrow_cols_.size() == values_.size())
    rows(narrow_cols_.data());
  else
    rows(col_indices_.data());
}

template <Scalar T>
T CsrMatrix<T>::matvec_dot_into(std::span<const T> x, std::span<T> y) const {
  if (x.size() != ncols_) throw CoreError::dimension_mismatch({ncols_}, {x.size()});
  // The matrix must be square because the loop reads px[i] for each row i.
  if (y.size() != nrows_ || nrows_ != ncols_) throw CoreError::dimension_mismatch({ncols_}, {y.size()});
  const T* px = x.data();
  T* py = y.data();
  const std::size_t* rp = row_ptr_.data();
  const T* v = values_.data();
  T dot = T(0);
  auto rows = [&](const auto* ci) {
    for (std::size_t i = 0; i < nrows_; ++i) {
      T s = T(0);
      for (std::size_t j = rp[i]; j < rp[i + 1]; ++j) s = add(s, mul(v[j], px[ci[j]]));
      py[i] = s;
      dot = add(dot, mul(px[i], s));
    }
  };
  if (narrow_cols_.size() == values_.size())
    rows(narrow_cols_.data());
  else
    rows(col_indices_.data());
  return dot;
}

template <Scalar T>
std::optional<T> CsrMatrix<T>::get(std::size_t row, std::size_t col) const {
  // Only the row needs a bounds check; a column outside the matrix simply matches no stored entry.
  if (row >= nrows_) return std::nullopt;
  std::size_t base = row_ptr_[row];
  std::size_t size = row_ptr_[row + 1] - base;
  // An empty row has nothing to search: the halving search below would
  // otherwise inspect the first entry of the next row.
  if (size == 0) return std::nullopt;
  // If col is stored in the row, it stays within [base, base + size). For columns {1, 4, 7} and
  // col 4, base moves to the 4, then 7 is rejected, leaving size 1 and a match.
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    if (col_indices_[mid] <= col) base = mid;
    size -= half;
  }
  if (col_indices_[base] == col) return values_[base];
  return std::nullopt;
}

// The member templates are defined in this source file, so another element type needs its own
// instantiation here for both classes.
template class CooMatrix<double>;
template class CooMatrix<float>;
template class CooMatrix<std::int64_t>;
template class CooMatrix<std::int32_t>;
template class CsrMatrix<double>;
template class CsrMatrix<float>;
template class CsrMatrix<std::int64_t>;
template class CsrMatrix<std::int32_t>;

}  // namespace voveve_zida::linalg::sparse
