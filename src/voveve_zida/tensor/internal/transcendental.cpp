#include "voveve_zida/tensor/internal/transcendental.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "base/cpu.hpp"

#include <immintrin.h>

// The library's header declares each width only when the whole translation
// unit is compiled for it; these kernels pick the width at run time, so the
// variants they call are declared here.
extern "C" {
#define DZ_DECLARE(fn)                                                                 \
  __m128d Sleef_##fn##d2_u10sse4(__m128d);                                             \
  __attribute__((target("avx"))) __m256d Sleef_##fn##d4_u10avx(__m256d);               \
  __attribute__((target("avx512f"))) __m512d Sleef_##fn##d8_u10avx512fnofma(__m512d);  \
  __m128 Sleef_##fn##f4_u10sse4(__m128);                                               \
  __attribute__((target("avx"))) __m256 Sleef_##fn##f8_u10avx(__m256);                 \
  __attribute__((target("avx512f"))) __m512 Sleef_##fn##f16_u10avx512fnofma(__m512);
DZ_DECLARE(log)
DZ_DECLARE(log2)
DZ_DECLARE(log10)
#undef DZ_DECLARE
__m128d Sleef_powd2_u10sse4(__m128d, __m128d);
__attribute__((target("avx"))) __m256d Sleef_powd4_u10avx(__m256d, __m256d);
__attribute__((target("avx512f"))) __m512d Sleef_powd8_u10avx512fnofma(__m512d, __m512d);
__m128 Sleef_powf4_u10sse4(__m128, __m128);
__attribute__((target("avx"))) __m256 Sleef_powf8_u10avx(__m256, __m256);
__attribute__((target("avx512f"))) __m512 Sleef_powf16_u10avx512fnofma(__m512, __m512);
}

namespace voveve_zida::tensor::transcendental {

namespace {

std::atomic<Path> forced{Path::Auto};

// The library's variants without fused multiply-adds agree bit for bit across
// SSE4.1, AVX and AVX-512 for these functions (its FMA variants would tie the
// bits to the machine); only the sign of a generated NaN differs, which
// canonical_nan settles.

// A NaN result keeps the NaN of the input (made quiet) or becomes the
// positive quiet NaN, whichever lane width produced it. Integer lane
// operations on the bits, inside each width's own function. The vectors go
// by reference: this helper carries no instruction set of its own, and a wide
// vector passed by value to it would change the calling convention (clang
// refuses that).
template <class T, class V>
[[gnu::always_inline]] inline void canonical_nan(const V& x, V& r) {
  using I = std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t>;
  typedef I U __attribute__((vector_size(sizeof(V))));
  constexpr I kAbs = std::numeric_limits<I>::max();
  constexpr I kInf = std::bit_cast<I>(std::numeric_limits<T>::infinity());
  constexpr I kQuiet = I{1} << (std::numeric_limits<T>::digits - 2);
  constexpr I kNaN = std::bit_cast<I>(std::numeric_limits<T>::quiet_NaN());
  const U xb = reinterpret_cast<U>(x), rb = reinterpret_cast<U>(r);
  const U fixed = (xb & kAbs) > kInf ? (xb | kQuiet) : (U{} + kNaN);
  r = reinterpret_cast<V>((rb & kAbs) > kInf ? fixed : rb);
}

// One vector of W lanes: r = f(a) (or a^e for the power).
template <class T>
using Lanes = void (*)(const T* a, T e, T* r);

// Runs `vec` over whole vectors of W lanes, the tail through a padded vector.
template <std::size_t W, class T, Lanes<T> vec>
void run(const T* in, T e, T* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + W <= n; i += W) vec(in + i, e, out + i);
  if (i < n) {
    alignas(64) T a[W];
    alignas(64) T r[W];
    std::fill(a, a + W, T(1));
    std::copy(in + i, in + n, a);
    vec(a, e, r);
    std::copy(r, r + (n - i), out + i);
  }
}

#define DZ_LANES(fn, T, W, isa, load, store, call, set1)                 \
  __attribute__((target(isa))) void fn##_##T##W(const T* a, T e, T* r) { \
    (void)e;                                                               \
    const auto x = load(a);                                                \
    auto y = call(x);                                                      \
    canonical_nan<T>(x, y);                                                \
    store(r, y);                                                           \
  }
#define DZ_POW_LANES(T, W, isa, load, store, call, set1)                  \
  __attribute__((target(isa))) void pow_##T##W(const T* a, T e, T* r) {  \
    const auto x = load(a);                                                \
    auto y = call(x, set1(e));                                             \
    canonical_nan<T>(x, y);                                                \
    store(r, y);                                                           \
  }
#define DZ_ALL_LANES(fn, M)                                                                       \
  M(double, 2, "sse4.1", _mm_loadu_pd, _mm_storeu_pd, Sleef_##fn##d2_u10sse4, _mm_set1_pd)          \
  M(double, 4, "avx2", _mm256_loadu_pd, _mm256_storeu_pd, Sleef_##fn##d4_u10avx, _mm256_set1_pd)    \
  M(double, 8, "avx512f", _mm512_loadu_pd, _mm512_storeu_pd, Sleef_##fn##d8_u10avx512fnofma,       \
    _mm512_set1_pd)                                                                               \
  M(float, 4, "sse4.1", _mm_loadu_ps, _mm_storeu_ps, Sleef_##fn##f4_u10sse4, _mm_set1_ps)           \
  M(float, 8, "avx2", _mm256_loadu_ps, _mm256_storeu_ps, Sleef_##fn##f8_u10avx, _mm256_set1_ps)     \
  M(float, 16, "avx512f", _mm512_loadu_ps, _mm512_storeu_ps, Sleef_##fn##f16_u10avx512fnofma,      \
    _mm512_set1_ps)
#define DZ_LOG(T, W, ...) DZ_LANES(log, T, W, __VA_ARGS__)
#define DZ_LOG2(T, W, ...) DZ_LANES(log2, T, W, __VA_ARGS__)
#define DZ_LOG10(T, W, ...) DZ_LANES(log10, T, W, __VA_ARGS__)
DZ_ALL_LANES(log, DZ_LOG)
DZ_ALL_LANES(log2, DZ_LOG2)
DZ_ALL_LANES(log10, DZ_LOG10)
DZ_ALL_LANES(pow, DZ_POW_LANES)
#undef DZ_LOG
#undef DZ_LOG2
#undef DZ_LOG10
#undef DZ_ALL_LANES
#undef DZ_POW_LANES
#undef DZ_LANES

// ---- the exponential ----
// exp(x) = 2^(k/32) * exp(r), k = round(x * 32/ln 2), |r| <= ln 2/64, with
// 2^(j/32) from a table as a sum of two doubles and exp(r) - 1 from its
// Taylor polynomial to r^6 (the next term is below 2^-59). The product is
// formed as hi + (hi * p + lo), one rounding of a value accurate to about
// 2^-58, so the result is within 0.53 ulp. (32 entries fit in the registers
// of the AVX-512 permutes, which beat its gathers.) Every step is a plain IEEE
// operation (no fused multiply-add, no branch), which is why the same source
// compiled for each width gives the same bits; the power of two is applied in
// two halves so that overflow gives infinity and subnormal results round once.

// 2^(j/32) = kExp2High[j] + kExp2Low[j] to about 2^-106.
alignas(64) constexpr double kExp2High[32] = {
    0x1.0000000000000p+0, 0x1.059b0d3158574p+0, 0x1.0b5586cf9890fp+0, 0x1.11301d0125b51p+0,
    0x1.172b83c7d517bp+0, 0x1.1d4873168b9aap+0, 0x1.2387a6e756238p+0, 0x1.29e9df51fdee1p+0,
    0x1.306fe0a31b715p+0, 0x1.371a7373aa9cbp+0, 0x1.3dea64c123422p+0, 0x1.44e086061892dp+0,
    0x1.4bfdad5362a27p+0, 0x1.5342b569d4f82p+0, 0x1.5ab07dd485429p+0, 0x1.6247eb03a5585p+0,
    0x1.6a09e667f3bcdp+0, 0x1.71f75e8ec5f74p+0, 0x1.7a11473eb0187p+0, 0x1.82589994cce13p+0,
    0x1.8ace5422aa0dbp+0, 0x1.93737b0cdc5e5p+0, 0x1.9c49182a3f090p+0, 0x1.a5503b23e255dp+0,
    0x1.ae89f995ad3adp+0, 0x1.b7f76f2fb5e47p+0, 0x1.c199bdd85529cp+0, 0x1.cb720dcef9069p+0,
    0x1.d5818dcfba487p+0, 0x1.dfc97337b9b5fp+0, 0x1.ea4afa2a490dap+0, 0x1.f50765b6e4540p+0,
};
alignas(64) constexpr double kExp2Low[32] = {
    0x0.0p+0, 0x1.d73e2a475b465p-55, 0x1.8a62e4adc610bp-54, -0x1.6c51039449b3ap-54,
    -0x1.19041b9d78a76p-55, 0x1.e016e00a2643cp-54, 0x1.9b07eb6c70573p-54, 0x1.612e8afad1255p-55,
    0x1.6f46ad23182e4p-55, -0x1.63aeabf42eae2p-54, 0x1.ada0911f09ebcp-55, 0x1.89b7a04ef80d0p-59,
    0x1.d4397afec42e2p-56, -0x1.07abe1db13cadp-55, 0x1.6324c054647adp-54, -0x1.383c17e40b497p-54,
    -0x1.bdd3413b26456p-54, -0x1.16e4786887a99p-55, -0x1.41577ee04992fp-55, -0x1.d4c1dd41532d8p-54,
    0x1.6e9f156864b27p-54, -0x1.75fc781b57ebcp-57, 0x1.c7c46b071f2bep-56, -0x1.d2f6edb8d41e1p-54,
    0x1.7a1cd345dcc81p-54, -0x1.5584f7e54ac3bp-56, 0x1.11065895048ddp-55, 0x1.503cbd1e949dbp-56,
    0x1.2ed02d75b3707p-55, -0x1.1a5cd4f184b5cp-54, -0x1.e9c23179c2893p-54, 0x1.9d3e12dd8a18bp-54,
};
constexpr double kShifter = 0x1.8p52;      // adding it rounds to an integer
constexpr double k32OverLn2 = 0x1.71547652b82fep+5;
constexpr double kLn2Over32High = 0x1.62e42fef80000p-6;  // 34 bits: k * it is exact
constexpr double kLn2Over32Low = 0x1.1cf79abc9e3b4p-41;
constexpr std::uint64_t kIndexBias = 32 * 1100;  // keeps k + bias positive

// Compiles everything up to DZ_TARGET_POP for one instruction set; clang
// ignores GCC's target pragma and takes an attribute for every function instead.
#define DZ_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define DZ_TARGET_PUSH(isa) DZ_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define DZ_TARGET_POP DZ_PRAGMA(clang attribute pop)
#else
#define DZ_TARGET_PUSH(isa) DZ_PRAGMA(GCC push_options) DZ_PRAGMA(GCC target(isa))
#define DZ_TARGET_POP DZ_PRAGMA(GCC pop_options)
#endif

namespace base_width {
#define DZ_LANES 2
#include "voveve_zida/tensor/internal/exp_lanes.inc"
#undef DZ_LANES
}  // namespace base_width

DZ_TARGET_PUSH("avx2")
namespace avx2_width {
#define DZ_LANES 4
#include "voveve_zida/tensor/internal/exp_lanes.inc"
#undef DZ_LANES
}  // namespace avx2_width
DZ_TARGET_POP

DZ_TARGET_PUSH("avx512f")
namespace avx512_width {
#define DZ_LANES 8
#include "voveve_zida/tensor/internal/exp_lanes.inc"
#undef DZ_LANES
}  // namespace avx512_width
DZ_TARGET_POP

template <class T>
using Kernel = void (*)(const T*, T, T*, std::size_t);

template <class T>
struct Kernels {
  Kernel<T> base, avx2, avx512;
};

#define DZ_KERNELS(fn)                                                                              \
  if constexpr (std::is_same_v<T, double>)                                                         \
    return {run<2, double, fn##_double2>, run<4, double, fn##_double4>, run<8, double, fn##_double8>}; \
  else                                                                                             \
    return {run<4, float, fn##_float4>, run<8, float, fn##_float8>, run<16, float, fn##_float16>};

template <class T>
Kernels<T> kernels(Function f) noexcept {
  switch (f) {
    case Function::Exp:
      return {base_width::exp_run<T>, avx2_width::exp_run<T>, avx512_width::exp_run<T>};
    case Function::Ln:
      DZ_KERNELS(log)
    case Function::Log2:
      DZ_KERNELS(log2)
    case Function::Log10:
    default:
      DZ_KERNELS(log10)
  }
}

template <class T>
Kernels<T> pow_kernels() noexcept {
  DZ_KERNELS(pow)
}
#undef DZ_KERNELS

}  // namespace

void force_path(Path p) noexcept { forced.store(p, std::memory_order_relaxed); }

Path active_path() noexcept {
  const Path want = forced.load(std::memory_order_relaxed);
  const bool avx512 = base::cpu::has_avx512f();
  const bool avx2 = base::cpu::has_avx2();
  switch (want) {
    case Path::Base:
      return Path::Base;
    case Path::Avx2:
      if (avx2) return Path::Avx2;
      break;
    case Path::Avx512:
      if (avx512) return Path::Avx512;
      break;
    case Path::Auto:
      break;
  }
  return avx512 ? Path::Avx512 : avx2 ? Path::Avx2 : Path::Base;
}

namespace {

template <class T>
void dispatch(const Kernels<T>& k, const T* in, T e, T* out, std::size_t n) {
  switch (active_path()) {
    case Path::Avx512:
      return k.avx512(in, e, out, n);
    case Path::Avx2:
      return k.avx2(in, e, out, n);
    default:
      return k.base(in, e, out, n);
  }
}

// Processors without SSE4.1 (none made since 2011) take the C library for the
// logarithms and the power, whose bits may differ from the vector widths; the
// exponential's base width needs only SSE2.
struct Libm {
  template <class T>
  static T apply(Function f, T x) noexcept {
    switch (f) {
      case Function::Ln: return std::log(x);
      case Function::Log2: return std::log2(x);
      case Function::Log10:
      default: return std::log10(x);
    }
  }
};

template <class T>
void map_any(Function f, const T* in, T* out, std::size_t n) {
  if (f != Function::Exp && !base::cpu::has_sse41()) {
    for (std::size_t i = 0; i < n; ++i) out[i] = Libm::apply(f, in[i]);
    return;
  }
  dispatch(kernels<T>(f), in, T(0), out, n);

}

template <class T>
void pow_any(const T* in, T e, T* out, std::size_t n) {
  if (!base::cpu::has_sse41()) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::pow(in[i], e);
    return;
  }
  dispatch(pow_kernels<T>(), in, e, out, n);
}

}  // namespace

void map(Function f, const double* in, double* out, std::size_t n) { map_any(f, in, out, n); }
void map(Function f, const float* in, float* out, std::size_t n) { map_any(f, in, out, n); }
void pow(const double* in, double e, double* out, std::size_t n) { pow_any(in, e, out, n); }
void pow(const float* in, float e, float* out, std::size_t n) { pow_any(in, e, out, n); }

}  // namespace voveve_zida::tensor::transcendental
