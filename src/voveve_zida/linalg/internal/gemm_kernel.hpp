#pragma once
// Raw-buffer matrix-product kernel behind blas::gemm.
//
// gemm_accumulate adds alpha·A·B into C for row-major, densely packed buffers:
// A is m×k, B is k×n, C is m×n. Every C[i][j] receives its k terms in
// ascending p, each as C[i][j] + B[p][j]·(A[i][p]·alpha) with the product and
// the sum rounded separately, so the result is bit for bit that of the plain
// i-p-j loop nest (NaNs aside when the caller asks for one NaN: GemmNaN).
// Speed comes only from packing, blocking and vectorising across output
// columns.
#include <cstddef>
#include <cstdint>

namespace voveve_zida::linalg::blas::detail {

// Instruction-set variants of the floating-point kernel. `automatic` picks the
// widest one the running processor supports (and the plain loop nest for
// small products, and on AVX-512 the narrow tile for products of at most two
// vectors' width). `avx512_shape` runs the AVX-512 tile shape compiled for the
// baseline instruction set, so that its blocking logic can be tested on any
// processor; `avx512_narrow` and `avx512_narrow_shape` do the same for the
// narrow tile.
enum class GemmIsa { automatic, baseline, avx2, avx512, avx512_shape, avx512_narrow, avx512_narrow_shape };

// What a product does with NaNs. `as_made`: passes them on as the operations
// make them (the factorisations, whose blocked steps equal their
// column-by-column forms bit for bit). `one`: writes every NaN as the quiet
// NaN with the sign bit set, so that no instruction set's operand order shows
// (a product handed to the caller). `one_zeroed_c`: the same for a C that
// holds zeros on entry, where factors without a NaN need no such pass.
enum class GemmNaN { as_made, one, one_zeroed_c };

template <class T>
void gemm_accumulate(std::size_t m, std::size_t n, std::size_t k, T alpha, const T* a, const T* b,
                     T* c, GemmIsa isa = GemmIsa::automatic, GemmNaN nan = GemmNaN::as_made);

// The same on sub-matrices: rows of A, B and C lie lda, ldb and ldc elements apart.
template <class T>
void gemm_accumulate_strided(std::size_t m, std::size_t n, std::size_t k, T alpha, const T* a,
                             std::size_t lda, const T* b, std::size_t ldb, T* c, std::size_t ldc,
                             GemmIsa isa = GemmIsa::automatic);

// Whether the processor can run the given variant (baseline and automatic always can).
bool gemm_isa_supported(GemmIsa isa);

}  // namespace voveve_zida::linalg::blas::detail
