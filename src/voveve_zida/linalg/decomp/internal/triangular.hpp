#pragma once
// Triangular substitutions on a packed n×n row-major factor, shared by the
// LU and Cholesky solvers. The "_many" forms solve every column of an n×w
// row-major right-hand side at once; each column receives exactly the
// operations, in the same order, of a single-vector solve.
#include <cstddef>

namespace voveve_zida::linalg::decomp::triangular {

// y[i] -= a[i][j]·y[j] for j < i ascending (unit diagonal, not read).
template <class T>
void forward_unit_lower(const T* a, std::size_t n, T* y);
template <class T>
void forward_unit_lower_many(const T* a, std::size_t n, T* y, std::size_t w);
// The same on sub-matrices: rows of the factor lie lda apart, rows of y ldy apart.
template <class T>
void forward_unit_lower_many(const T* a, std::size_t lda, std::size_t n, T* y, std::size_t ldy,
                             std::size_t w);

// y[i] -= a[i][j]·y[j] for j > i ascending, then y[i] /= a[i][i]; i descending.
template <class T>
void backward_upper(const T* a, std::size_t n, T* y);
template <class T>
void backward_upper_many(const T* a, std::size_t n, T* y, std::size_t w);

// A⁻¹ from the packed LU factors of P·A (perm[i] = the row of A in row i):
// column j of out gets exactly the bits of forward_unit_lower then
// backward_upper on the permuted unit vector e_j.
template <class T>
void lu_inverse(const T* lu, std::size_t n, const std::size_t* perm, T* out);

}  // namespace voveve_zida::linalg::decomp::triangular
