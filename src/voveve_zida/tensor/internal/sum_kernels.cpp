#include "voveve_zida/tensor/internal/sum_kernels.hpp"

#include <cstring>

#include "base/cpu.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VOVEVE_ZIDA_SUM_KERNELS_X86 1
#endif

// Each loop is written once (the integer ones over GCC's generic vectors of
// the width at hand) and compiled into one function per instruction set. The
// integer sums are exact and the f64 accumulators take their terms in the
// same order on every width, so no path can round differently.

namespace voveve_zida::tensor::sum_kernels {

namespace {

// Vectors of B bytes: the width the instruction set holds in one register
// (a wider generic vector is lowered through memory). One specialisation per
// width: GCC takes no vector size from a template parameter.
template <std::size_t B>
struct Vectors;
#define VOVEVE_ZIDA_SUM_VECTORS(B)                                \
  template <>                                                     \
  struct Vectors<B> {                                             \
    using I32 = std::int32_t __attribute__((vector_size(B / 2))); \
    using I64 = std::int64_t __attribute__((vector_size(B)));     \
    using U64 = std::uint64_t __attribute__((vector_size(B)));    \
    static constexpr std::size_t kLanes = B / 8;                  \
  };
VOVEVE_ZIDA_SUM_VECTORS(16)
VOVEVE_ZIDA_SUM_VECTORS(32)
VOVEVE_ZIDA_SUM_VECTORS(64)
#undef VOVEVE_ZIDA_SUM_VECTORS

// An unaligned load (through an out parameter: a vector return value would
// change the calling convention between instruction sets).
template <class V, class E>
[[gnu::always_inline]] inline void load(V& v, const E* p) {
  std::memcpy(&v, p, sizeof v);
}

// Two vectors of 64-bit lanes, which no run of fewer than 2^32 elements can
// overflow.
template <std::size_t B>
[[gnu::always_inline]] inline std::int64_t i32_body(const std::int32_t* x, std::size_t n) {
  using V = Vectors<B>;
  constexpr std::size_t L = V::kLanes;
  typename V::I64 a = {}, b = {};
  std::size_t i = 0;
  for (; i + 2 * L <= n; i += 2 * L) {
    typename V::I32 u, v;
    load(u, x + i);
    load(v, x + i + L);
    a += __builtin_convertvector(u, typename V::I64);
    b += __builtin_convertvector(v, typename V::I64);
  }
  a += b;
  std::int64_t s = 0;
  for (std::size_t j = 0; j < L; ++j) s += a[j];
  for (; i < n; ++i) s += x[i];
  return s;
}

// The exact sum of fewer than 2^32 values from two wrapping sums: W, the
// values' own (their sum mod 2^64), and H, that of their high halves biased
// to unsigned, h = (x + 2^63) >> 32 (the sign bit flipped), which cannot
// wrap (each below 2^32).
// With u = x + 2^63 in [0, 2^64), the sum of u is H * 2^32 + the sum of the
// low halves, which is below 2^64 and so the sum of u less H * 2^32 mod 2^64,
// that is W + m * 2^63 - H * 2^32 mod 2^64 for m values. Four vector
// operations per vector of values, no branch.
template <std::size_t B>
[[gnu::always_inline]] inline __int128 i64_body(const std::int64_t* x, std::size_t n) {
  using V = Vectors<B>;
  constexpr std::size_t L = V::kLanes;
  typename V::U64 w0 = {}, w1 = {}, h0 = {}, h1 = {};
  const typename V::U64 bias = typename V::U64{} + (std::uint64_t{1} << 63);
  std::size_t i = 0;
  for (; i + 2 * L <= n; i += 2 * L) {
    typename V::U64 u, v;
    load(u, x + i);
    load(v, x + i + L);
    w0 += u;
    w1 += v;
    h0 += (u ^ bias) >> 32;
    h1 += (v ^ bias) >> 32;
  }
  std::uint64_t w = 0, h = 0;
  for (std::size_t j = 0; j < L; ++j) {
    w += w0[j] + w1[j];
    h += h0[j] + h1[j];
  }
  const std::uint64_t m = i;
  const std::uint64_t low = w + (m << 63) - (h << 32);
  __int128 s = (static_cast<__int128>(h) << 32) + low - (static_cast<__int128>(m) << 63);
  for (; i < n; ++i) s += x[i];
  return s;
}

// Four rows per pass over the accumulators, each column's four terms added in
// row order: a quarter of the accumulator traffic, the same order.
[[gnu::always_inline]] inline void f32_rows_body(double* __restrict acc, const float* __restrict x, std::size_t rows,
                                                 std::size_t stride, std::size_t width) {
  std::size_t k = 0;
  for (; k + 4 <= rows; k += 4) {
    const float* __restrict r0 = x + k * stride;
    const float* __restrict r1 = r0 + stride;
    const float* __restrict r2 = r1 + stride;
    const float* __restrict r3 = r2 + stride;
    for (std::size_t i = 0; i < width; ++i) {
      double a = acc[i];
      a += static_cast<double>(r0[i]);
      a += static_cast<double>(r1[i]);
      a += static_cast<double>(r2[i]);
      a += static_cast<double>(r3[i]);
      acc[i] = a;
    }
  }
  for (; k < rows; ++k) {
    const float* __restrict r = x + k * stride;
    for (std::size_t i = 0; i < width; ++i) acc[i] += static_cast<double>(r[i]);
  }
}

// One row after another; eight rows side by side, each with its own
// accumulator, so that the additions of different rows overlap.
[[gnu::always_inline]] inline void f32_row_sums_body(double* out, const float* x, std::size_t r, std::size_t rows,
                                                     std::size_t stride, std::size_t len) {
  constexpr std::size_t kLanes = 8;
  for (; r + kLanes <= rows; r += kLanes) {
    double s[kLanes];
    for (std::size_t j = 0; j < kLanes; ++j) s[j] = out[r + j];
    const float* lane = x + r * stride;
    for (std::size_t k = 0; k < len; ++k)
      for (std::size_t j = 0; j < kLanes; ++j) s[j] += static_cast<double>(lane[j * stride + k]);
    for (std::size_t j = 0; j < kLanes; ++j) out[r + j] = s[j];
  }
  for (; r < rows; ++r) {
    double s = out[r];
    const float* lane = x + r * stride;
    for (std::size_t k = 0; k < len; ++k) s += static_cast<double>(lane[k]);
    out[r] = s;
  }
}

// The x86-64 base widens 32-bit lanes best from the plain loop, which the
// compiler vectorises (a generic vector wider than its registers is kept in
// memory).
std::int64_t i32_base(const std::int32_t* x, std::size_t n) {
  std::int64_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s += x[i];
  return s;
}
__int128 i64_base(const std::int64_t* x, std::size_t n) { return i64_body<16>(x, n); }
void f32_rows_base(double* acc, const float* x, std::size_t rows, std::size_t stride, std::size_t width) {
  f32_rows_body(acc, x, rows, stride, width);
}

#ifdef VOVEVE_ZIDA_SUM_KERNELS_X86
[[gnu::target("avx2")]] std::int64_t i32_avx2(const std::int32_t* x, std::size_t n) { return i32_body<32>(x, n); }
[[gnu::target("avx2")]] __int128 i64_avx2(const std::int64_t* x, std::size_t n) { return i64_body<32>(x, n); }
[[gnu::target("avx2")]] void f32_rows_avx2(double* acc, const float* x, std::size_t rows, std::size_t stride,
                                           std::size_t width) {
  f32_rows_body(acc, x, rows, stride, width);
}
[[gnu::target("avx512f")]] std::int64_t i32_avx512(const std::int32_t* x, std::size_t n) { return i32_body<64>(x, n); }
[[gnu::target("avx512f")]] __int128 i64_avx512(const std::int64_t* x, std::size_t n) { return i64_body<64>(x, n); }
[[gnu::target("avx512f")]] void f32_rows_avx512(double* acc, const float* x, std::size_t rows, std::size_t stride,
                                                std::size_t width) {
  f32_rows_body(acc, x, rows, stride, width);
}

// Eight rows at a time, eight elements of each: the 8 x 8 block is
// transposed so that one vector holds element k of the eight rows, and the
// rows' accumulators (lanes of two vectors) take elements k = 0 .. 7 in that
// order, as the scalar loop does.
[[gnu::target("avx2")]] void f32_row_sums_avx2(double* out, const float* x, std::size_t rows, std::size_t stride,
                                               std::size_t len) {
  std::size_t r = 0;
  const std::size_t body = len - len % 8;
  for (; r + 8 <= rows; r += 8) {
    const float* p = x + r * stride;
    __m256d lo = _mm256_loadu_pd(out + r), hi = _mm256_loadu_pd(out + r + 4);
    for (std::size_t k = 0; k < body; k += 8) {
      const __m256 a0 = _mm256_loadu_ps(p + k), a1 = _mm256_loadu_ps(p + stride + k);
      const __m256 a2 = _mm256_loadu_ps(p + 2 * stride + k), a3 = _mm256_loadu_ps(p + 3 * stride + k);
      const __m256 a4 = _mm256_loadu_ps(p + 4 * stride + k), a5 = _mm256_loadu_ps(p + 5 * stride + k);
      const __m256 a6 = _mm256_loadu_ps(p + 6 * stride + k), a7 = _mm256_loadu_ps(p + 7 * stride + k);
      const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpackhi_ps(a0, a1);
      const __m256 t2 = _mm256_unpacklo_ps(a2, a3), t3 = _mm256_unpackhi_ps(a2, a3);
      const __m256 t4 = _mm256_unpacklo_ps(a4, a5), t5 = _mm256_unpackhi_ps(a4, a5);
      const __m256 t6 = _mm256_unpacklo_ps(a6, a7), t7 = _mm256_unpackhi_ps(a6, a7);
      // c[j]: rows 0-3 (c[j]) or 4-7 (d[j]) of element j in the low half,
      // of element j + 4 in the high half.
      const __m256 c[4] = {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xee),
                           _mm256_shuffle_ps(t1, t3, 0x44), _mm256_shuffle_ps(t1, t3, 0xee)};
      const __m256 d[4] = {_mm256_shuffle_ps(t4, t6, 0x44), _mm256_shuffle_ps(t4, t6, 0xee),
                           _mm256_shuffle_ps(t5, t7, 0x44), _mm256_shuffle_ps(t5, t7, 0xee)};
      for (int j = 0; j < 4; ++j) {
        lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(c[j])));
        hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_castps256_ps128(d[j])));
      }
      for (int j = 0; j < 4; ++j) {
        lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_extractf128_ps(c[j], 1)));
        hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(d[j], 1)));
      }
    }
    _mm256_storeu_pd(out + r, lo);
    _mm256_storeu_pd(out + r + 4, hi);
    // the last len % 8 elements of the eight rows, side by side
    f32_row_sums_body(out + r, p + body, 0, 8, stride, len - body);
  }
  f32_row_sums_body(out, x, r, rows, stride, len);
}
#endif

enum class Width { Base, Avx2, Avx512 };

Width active_width() noexcept {
#ifdef VOVEVE_ZIDA_SUM_KERNELS_X86
  if (base::cpu::has_avx512f()) return Width::Avx512;
  if (base::cpu::has_avx2()) return Width::Avx2;
#endif
  return Width::Base;
}

}  // namespace

std::int64_t sum_i32(const std::int32_t* x, std::size_t n) noexcept {
#ifdef VOVEVE_ZIDA_SUM_KERNELS_X86
  switch (active_width()) {
    case Width::Avx512: return i32_avx512(x, n);
    case Width::Avx2: return i32_avx2(x, n);
    case Width::Base: break;
  }
#endif
  return i32_base(x, n);
}

__int128 sum_i64(const std::int64_t* x, std::size_t n) noexcept {
#ifdef VOVEVE_ZIDA_SUM_KERNELS_X86
  switch (active_width()) {
    case Width::Avx512: return i64_avx512(x, n);
    case Width::Avx2: return i64_avx2(x, n);
    case Width::Base: break;
  }
#endif
  return i64_base(x, n);
}

void add_f32_rows(double* acc, const float* x, std::size_t rows, std::size_t stride, std::size_t width) noexcept {
#ifdef VOVEVE_ZIDA_SUM_KERNELS_X86
  switch (active_width()) {
    case Width::Avx512: return f32_rows_avx512(acc, x, rows, stride, width);
    case Width::Avx2: return f32_rows_avx2(acc, x, rows, stride, width);
    case Width::Base: break;
  }
#endif
  f32_rows_base(acc, x, rows, stride, width);
}

void add_f32_row_sums(double* out, const float* x, std::size_t rows, std::size_t stride, std::size_t len) noexcept {
#ifdef VOVEVE_ZIDA_SUM_KERNELS_X86
  if (active_width() != Width::Base) return f32_row_sums_avx2(out, x, rows, stride, len);
#endif
  f32_row_sums_body(out, x, 0, rows, stride, len);
}

}  // namespace voveve_zida::tensor::sum_kernels
