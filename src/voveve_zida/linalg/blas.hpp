#pragma once
// Dense products of the tensor core: inner product, Euclidean norm, general
// matrix multiply into a caller's output, and the allocating matrix and
// matrix-vector products. Vectors are never promoted to matrices.
//
// Floating-point sums run strictly in index order with products rounded
// before they are added; integer arithmetic wraps.
#include "voveve_zida/tensor/tensor.hpp"

namespace voveve_zida::linalg::blas {

using tensor::Float;
using tensor::Scalar;
using tensor::Tensor;

// Σ a[i]·b[i] in increasing i. InvalidArgument unless both are 1-D;
// DimensionMismatch {[len a], [len b]} when the lengths differ.
template <Scalar T>
T dot(const Tensor<T>& a, const Tensor<T>& b);

// √(Σ x[i]²) without rescaling. InvalidArgument unless x is 1-D.
template <Float T>
T nrm2(const Tensor<T>& x);

// c = alpha·a·b + beta·c with a [m, k], b [k, n], c [m, n]. beta 0 discards
// c's old values (NaN included), beta 1 keeps them. No shortcut for any
// alpha: NaN and infinities always propagate. c is untouched on error.
template <Scalar T>
void gemm(T alpha, const Tensor<T>& a, const Tensor<T>& b, T beta, Tensor<T>& c);

// c += alpha·a·b on row-major sub-matrices: a [m, k], b [k, n] and c [m, n]
// whose rows lie lda, ldb and ldc elements apart. Each c[i][j] takes its k
// terms b[p][j]·(a[i][p]·alpha) in ascending p onto its current value, the
// rule gemm follows, so a caller can form products of blocks in place.
template <Float T>
void gemm_accumulate(std::size_t m, std::size_t n, std::size_t k, T alpha, const T* a, std::size_t lda, const T* b,
                     std::size_t ldb, T* c, std::size_t ldc);

// y = a·x into a caller's vector (the checks of the matrix-vector product).
template <Scalar T>
void gemv(const Tensor<T>& a, const Tensor<T>& x, Tensor<T>& y);

// The allocating products behind Tensor's matrix product and matvec.
template <Scalar T>
Tensor<T> matmul(const Tensor<T>& a, const Tensor<T>& b);
template <Scalar T>
Tensor<T> matvec(const Tensor<T>& a, const Tensor<T>& x);

}  // namespace voveve_zida::linalg::blas
