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

// y = a·x into a caller's vector (the checks of the matrix-vector product).
template <Scalar T>
void gemv(const Tensor<T>& a, const Tensor<T>& x, Tensor<T>& y);

// The allocating products behind Tensor's matrix product and matvec.
template <Scalar T>
Tensor<T> matmul(const Tensor<T>& a, const Tensor<T>& b);
template <Scalar T>
Tensor<T> matvec(const Tensor<T>& a, const Tensor<T>& x);

}  // namespace voveve_zida::linalg::blas
