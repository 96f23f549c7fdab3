/*
 * Checks tensor shapes and then computes inner products, norms, matrix-vector and matrix-matrix
 * products over raw row-major buffers. Scalar sums go through mul and add, which give floats and
 * integers their own arithmetic; matrix-vector products funnel into gemv_rows, and matrix-matrix
 * products into the kernel from gemm_kernel.hpp. The allocating forms validate first, create a
 * zeroed result and then fill it. The strided entry point takes bare pointers and checks nothing.
 * Template bodies live here, so the explicit instantiations at the end decide which element types
 * other translation units can link against.
 */
#include "voveve_zida/linalg/blas.hpp"

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "voveve_zida/linalg/internal/gemm_kernel.hpp"

namespace voveve_zida::linalg::blas {
namespace {

using error::CoreError;

// Usable only with integral T, because make_unsigned_t is named even when the condition is false.
// mul and add mention it solely inside their integral if constexpr branch, which is discarded for
// floats.
template <class T>
using Wide = std::conditional_t<std::is_integral_v<T>, std::make_unsigned_t<T>, T>;

// a·b and a + b in the element type's own arithmetic: IEEE for floats,
// two's-complement wrap-around for integers (computed unsigned).
template <class T>
inline T mul(T a, T b) {
  if constexpr (std::is_integral_v<T>)
    return static_cast<T>(static_cast<Wide<T>>(static_cast<Wide<T>>(a) * static_cast<Wide<T>>(b)));
  else
    return a * b;
}
template <class T>
inline T add(T a, T b) {
  // Signed overflow would be undefined, hence the detour through unsigned: for int32, 2147483647 +
  // 1 becomes 2147483648 unsigned and converts back to -2147483648.
  if constexpr (std::is_integral_v<T>)
    return static_cast<T>(static_cast<Wide<T>>(static_cast<Wide<T>>(a) + static_cast<Wide<T>>(b)));
  else
    return a + b;
}

// Row-by-row products: four rows advance together so their independent
// in-order sums overlap in the pipeline; each row's order is unchanged.
template <class T>
void gemv_rows(std::size_t m, std::size_t n, const T* a, const T* x, T* y) {
  std::size_t i = 0;
  // With m = 10 this handles rows 0-3 and 4-7, and the loop below finishes rows 8 and 9. y must
  // not overlap a or x, since x is read again for later rows after the first results are stored.
  for (; i + 4 <= m; i += 4) {
    const T* r0 = a + i * n;
    const T* r1 = r0 + n;
    const T* r2 = r1 + n;
    const T* r3 = r2 + n;
    // Starting from zero means n = 0 still writes 0 to each y[i]; old contents of y are never
    // read.
    T s0{}, s1{}, s2{}, s3{};
    for (std::size_t j = 0; j < n; ++j) {
      s0 = add(s0, mul(r0[j], x[j]));
      s1 = add(s1, mul(r1[j], x[j]));
      s2 = add(s2, mul(r2[j], x[j]));
      s3 = add(s3, mul(r3[j], x[j]));
    }
    y[i] = s0;
    y[i + 1] = s1;
    y[i + 2] = s2;
    y[i + 3] = s3;
  }
  for (; i < m; ++i) {
    const T* r = a + i * n;
    T s{};
    for (std::size_t j = 0; j < n; ++j) s = add(s, mul(r[j], x[j]));
    y[i] = s;
  }
}

}  // namespace

template <Scalar T>
T dot(const Tensor<T>& a, const Tensor<T>& b) {
  if (a.ndim() != 1 || b.ndim() != 1) throw CoreError::invalid_argument("dot: both arguments must be 1-D tensors");
  if (a.numel() != b.numel()) throw CoreError::dimension_mismatch({a.numel()}, {b.numel()});
  const T* pa = a.raw();
  const T* pb = b.raw();
  // Two empty vectors give 0.
  T s{};
  for (std::size_t i = 0; i < a.numel(); ++i) s = add(s, mul(pa[i], pb[i]));
  return s;
}

template <Float T>
T nrm2(const Tensor<T>& x) {
  if (x.ndim() != 1) throw CoreError::invalid_argument("nrm2: expected a 1-D tensor");
  const T* p = x.raw();
  T s{};
  // For (3, 4) the sum is 9 + 16 = 25 and the result 5. Squares can overflow before the root: a
  // double element of 1e200 makes the result infinite.
  for (std::size_t i = 0; i < x.numel(); ++i) s = s + p[i] * p[i];
  return std::sqrt(s);
}

template <Scalar T>
void gemm(T alpha, const Tensor<T>& a, const Tensor<T>& b, T beta, Tensor<T>& c) {
  if (a.ndim() != 2 || b.ndim() != 2 || c.ndim() != 2)
    throw CoreError::invalid_argument("gemm: all arguments must be 2-D tensors (matrices)");
  const std::size_t m = a.shape()[0], k = a.shape()[1], n = b.shape()[1];
  if (b.shape()[0] != k) throw CoreError::dimension_mismatch({k, n}, b.shape());
  if (c.shape()[0] != m || c.shape()[1] != n) throw CoreError::dimension_mismatch({m, n}, c.shape());
  T* pc = c.raw_mut();
  const std::size_t count = c.numel();
  // Zeros are assigned, not multiplied in, because 0 times NaN or infinity is NaN. A beta of -0.0
  // compares equal and lands here too.
  if (beta == T(0)) {
    for (std::size_t i = 0; i < count; ++i) pc[i] = T(0);
  } else if (!(beta == T(1))) {
    for (std::size_t i = 0; i < count; ++i) pc[i] = mul(pc[i], beta);
  }
  // Must follow the scaling: with k = 0 the product is an empty sum, yet c still has to end up as
  // beta·c.
  if (k == 0 || m == 0 || n == 0) return;
  // The product goes to the caller: one NaN, whatever the instruction set.
  detail::gemm_accumulate<T>(m, n, k, alpha, a.raw(), b.raw(), pc, detail::GemmIsa::automatic,
                             beta == T(0) ? detail::GemmNaN::one_zeroed_c : detail::GemmNaN::one);
}

// The caller guarantees the bounds. Element (i, p) of a sits at a[i * lda + p], so a 2×3 block
// inside a matrix with 10 columns is passed with lda = 10.
template <Float T>
void gemm_accumulate(std::size_t m, std::size_t n, std::size_t k, T alpha, const T* a, std::size_t lda, const T* b,
                     std::size_t ldb, T* c, std::size_t ldc) {
  detail::gemm_accumulate_strided<T>(m, n, k, alpha, a, lda, b, ldb, c, ldc);
}

template <Scalar T>
void gemv(const Tensor<T>& a, const Tensor<T>& x, Tensor<T>& y) {
  if (a.ndim() != 2) throw CoreError::invalid_argument("gemv: `a` must be a 2-D tensor (matrix)");
  if (x.ndim() != 1) throw CoreError::invalid_argument("gemv: `x` must be a 1-D tensor (vector)");
  if (y.ndim() != 1) throw CoreError::invalid_argument("gemv: `y` must be a 1-D tensor (vector)");
  const std::size_t m = a.shape()[0], n = a.shape()[1];
  if (x.numel() != n) throw CoreError::dimension_mismatch({n}, {x.numel()});
  if (y.numel() != m) throw CoreError::dimension_mismatch({m}, {y.numel()});
  // y is first made writable here, after every check, so a refused call leaves it unchanged.
  gemv_rows(m, n, a.raw(), x.raw(), y.raw_mut());
}

template <Scalar T>
Tensor<T> matmul(const Tensor<T>& a, const Tensor<T>& b) {
  // Both sizes are read before the rank checks, so the guards keep shape() from being indexed past
  // its end on low-rank inputs.
  const std::size_t m = a.ndim() == 0 ? 0 : a.shape()[0];
  const std::size_t n = b.ndim() < 2 ? 0 : b.shape()[1];
  // Shape checks run before allocating so that a refused product allocates nothing.
  if (a.ndim() != 2 || b.ndim() != 2)
    throw CoreError::invalid_argument("gemm: all arguments must be 2-D tensors (matrices)");
  if (b.shape()[0] != a.shape()[1]) throw CoreError::dimension_mismatch({a.shape()[1], n}, b.shape());
  auto out = Tensor<T>::zeros({m, n});
  // gemm(1, a, b, 0, out) without zeroing the new zeros a second time.
  if (m != 0 && n != 0 && b.shape()[0] != 0)
    detail::gemm_accumulate<T>(m, n, b.shape()[0], T(1), a.raw(), b.raw(), out.raw_mut(), detail::GemmIsa::automatic,
                               detail::GemmNaN::one_zeroed_c);
  return out;
}

template <Scalar T>
Tensor<T> matvec(const Tensor<T>& a, const Tensor<T>& x) {
  if (a.ndim() != 2) throw CoreError::invalid_argument("gemv: `a` must be a 2-D tensor (matrix)");
  if (x.ndim() != 1) throw CoreError::invalid_argument("gemv: `x` must be a 1-D tensor (vector)");
  const std::size_t m = a.shape()[0];
  // These checks repeat those in gemv so that a mismatch throws before y is allocated.
  if (x.numel() != a.shape()[1]) throw CoreError::dimension_mismatch({a.shape()[1]}, {x.numel()});
  auto y = Tensor<T>::zeros({m});
  gemv(a, x, y);
  return y;
}

#define VOVEVE_ZIDA_BLAS(T)                                                          \
  template T dot<T>(const Tensor<T>&, const Tensor<T>&);                            \
  template void gemm<T>(T, const Tensor<T>&, const Tensor<T>&, T, Tensor<T>&);      \
  template void gemv<T>(const Tensor<T>&, const Tensor<T>&, Tensor<T>&);            \
  template Tensor<T> matmul<T>(const Tensor<T>&, const Tensor<T>&);                 \
  template Tensor<T> matvec<T>(const Tensor<T>&, const Tensor<T>&);
VOVEVE_ZIDA_BLAS(double)
VOVEVE_ZIDA_BLAS(float)
VOVEVE_ZIDA_BLAS(std::int64_t)
VOVEVE_ZIDA_BLAS(std::int32_t)
#undef VOVEVE_ZIDA_BLAS
template void gemm_accumulate<double>(std::size_t, std::size_t, std::size_t, double, const double*, std::size_t,
                                      const double*, std::size_t, double*, std::size_t);
template void gemm_accumulate<float>(std::size_t, std::size_t, std::size_t, float, const float*, std::size_t,
                                     const float*, std::size_t, float*, std::size_t);
// The norm and the strided product are instantiated for the two floating types only, as their
// Float constraint requires.
template double nrm2<double>(const Tensor<double>&);
template float nrm2<float>(const Tensor<float>&);

}  // namespace voveve_zida::linalg::blas
