#include "voveve_zida/tensor/internal/transcendental.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>

#include "base/cpu.hpp"

#include <immintrin.h>

// The library's header declares each width only when the whole translation
// unit is compiled for it; these kernels pick the width at run time, so the
// variants they call are declared here.
extern "C" {
#define DZ_DECLARE(fn)                                                                 \
  double Sleef_##fn##d1_u10purecfma(double);                                           \
  __m128d Sleef_##fn##d2_u10sse4(__m128d);                                             \
  __attribute__((target("avx2,fma"))) __m256d Sleef_##fn##d4_u10avx2(__m256d);         \
  __attribute__((target("avx512f"))) __m512d Sleef_##fn##d8_u10avx512f(__m512d);       \
  float Sleef_##fn##f1_u10purecfma(float);                                             \
  __m128 Sleef_##fn##f4_u10sse4(__m128);                                               \
  __attribute__((target("avx2,fma"))) __m256 Sleef_##fn##f8_u10avx2(__m256);           \
  __attribute__((target("avx512f"))) __m512 Sleef_##fn##f16_u10avx512f(__m512);
DZ_DECLARE(log)
DZ_DECLARE(log2)
DZ_DECLARE(log10)
#undef DZ_DECLARE
double Sleef_powd1_u10purecfma(double, double);
__m128d Sleef_powd2_u10sse4(__m128d, __m128d);
__attribute__((target("avx2,fma"))) __m256d Sleef_powd4_u10avx2(__m256d, __m256d);
__attribute__((target("avx512f"))) __m512d Sleef_powd8_u10avx512f(__m512d, __m512d);
float Sleef_powf1_u10purecfma(float, float);
__m128 Sleef_powf4_u10sse4(__m128, __m128);
__attribute__((target("avx2,fma"))) __m256 Sleef_powf8_u10avx2(__m256, __m256);
__attribute__((target("avx512f"))) __m512 Sleef_powf16_u10avx512f(__m512, __m512);
}

namespace voveve_zida::tensor::transcendental {

namespace {

std::atomic<Path> forced{Path::Auto};

// The library's variants with fused multiply-adds agree bit for bit across
// its portable C form (compiled for FMA), AVX2 and AVX-512 for these
// functions; only the sign of a generated NaN differs, which canonical_nan
// settles. Processors without FMA (none that has AVX2) take its FMA-free
// SSE4.1 variant, whose bits may differ by an ulp.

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
// The portable form, one element at a time, for the base width on processors
// with FMA.
#define DZ_SCALAR_LANES(fn, T, W, call, ...)                                    \
  void fn##_##T##W##fma(const T* a, T e, T* r) {                                \
    typedef T V __attribute__((vector_size(sizeof(T) * W)));                   \
    V x, y;                                                                     \
    std::memcpy(&x, a, sizeof x);                                               \
    for (int l = 0; l < W; ++l) y[l] = call(x[l] __VA_OPT__(, ) __VA_ARGS__);   \
    canonical_nan<T>(x, y);                                                     \
    std::memcpy(r, &y, sizeof y);                                               \
  }
#define DZ_ALL_LANES(fn, M)                                                                       \
  M(double, 2, "sse4.1", _mm_loadu_pd, _mm_storeu_pd, Sleef_##fn##d2_u10sse4, _mm_set1_pd)          \
  M(double, 4, "avx2,fma", _mm256_loadu_pd, _mm256_storeu_pd, Sleef_##fn##d4_u10avx2, _mm256_set1_pd) \
  M(double, 8, "avx512f", _mm512_loadu_pd, _mm512_storeu_pd, Sleef_##fn##d8_u10avx512f, _mm512_set1_pd) \
  M(float, 4, "sse4.1", _mm_loadu_ps, _mm_storeu_ps, Sleef_##fn##f4_u10sse4, _mm_set1_ps)           \
  M(float, 8, "avx2,fma", _mm256_loadu_ps, _mm256_storeu_ps, Sleef_##fn##f8_u10avx2, _mm256_set1_ps) \
  M(float, 16, "avx512f", _mm512_loadu_ps, _mm512_storeu_ps, Sleef_##fn##f16_u10avx512f, _mm512_set1_ps)
#define DZ_LOG(T, W, ...) DZ_LANES(log, T, W, __VA_ARGS__)
#define DZ_LOG2(T, W, ...) DZ_LANES(log2, T, W, __VA_ARGS__)
#define DZ_LOG10(T, W, ...) DZ_LANES(log10, T, W, __VA_ARGS__)
DZ_ALL_LANES(log, DZ_LOG)
DZ_ALL_LANES(log2, DZ_LOG2)
DZ_ALL_LANES(log10, DZ_LOG10)
DZ_ALL_LANES(pow, DZ_POW_LANES)
DZ_SCALAR_LANES(log, double, 2, Sleef_logd1_u10purecfma)
DZ_SCALAR_LANES(log, float, 4, Sleef_logf1_u10purecfma)
DZ_SCALAR_LANES(log2, double, 2, Sleef_log2d1_u10purecfma)
DZ_SCALAR_LANES(log2, float, 4, Sleef_log2f1_u10purecfma)
DZ_SCALAR_LANES(log10, double, 2, Sleef_log10d1_u10purecfma)
DZ_SCALAR_LANES(log10, float, 4, Sleef_log10f1_u10purecfma)
DZ_SCALAR_LANES(pow, double, 2, Sleef_powd1_u10purecfma, e)
DZ_SCALAR_LANES(pow, float, 4, Sleef_powf1_u10purecfma, e)
#undef DZ_SCALAR_LANES
#undef DZ_LOG
#undef DZ_LOG2
#undef DZ_LOG10
#undef DZ_ALL_LANES
#undef DZ_POW_LANES
#undef DZ_LANES

// ---- the exponential ----
// exp(x) = 2^(k/16) * exp(r), k = round(x * 16/ln 2), |r| <= ln 2/32, with
// 2^(j/16) from a table as a double times (1 + tail) and exp(r) - 1 from a
// degree-6 polynomial. The reduction and the polynomial use fused
// multiply-adds; the result is t + t * q rounded once, q = exp(r) * (1 + tail)
// - 1 accurate to about 2^-56, so a normal result is within 0.65 ulp (a
// subnormal one, rounded twice, within 0.8). Every step is a correctly
// rounded IEEE operation with no lane-dependent branch, which is why the same
// source compiled for each width gives the same bits. (16 entries fit the two
// registers of one AVX-512 permute.)

// The bits of 2^(j/16) rounded to double, less j << 48: adding k << 48 to
// them (k = 16e + j) then gives 2^e * 2^(j/16) for any e with a normal result.
alignas(64) constexpr std::uint64_t kExp2Scaled[16] = {
    0x3ff0000000000000, 0x3fefb5586cf9890f, 0x3fef72b83c7d517b, 0x3fef387a6e756238,
    0x3fef06fe0a31b715, 0x3feedea64c123422, 0x3feebfdad5362a27, 0x3feeab07dd485429,
    0x3feea09e667f3bcd, 0x3feea11473eb0187, 0x3feeace5422aa0db, 0x3feec49182a3f090,
    0x3feee89f995ad3ad, 0x3fef199bdd85529c, 0x3fef5818dcfba487, 0x3fefa4afa2a490da,
};
// (2^(j/16) - t_j) / t_j, t_j being the rounded table value.
alignas(64) constexpr std::uint64_t kExp2Tail[16] = {
    std::bit_cast<std::uint64_t>(0x0.0p+0),                std::bit_cast<std::uint64_t>(0x1.79aa65d837b6dp-54),
    std::bit_cast<std::uint64_t>(-0x1.01b15eaa59348p-55),  std::bit_cast<std::uint64_t>(0x1.68efde3a8a894p-54),
    std::bit_cast<std::uint64_t>(0x1.34d754db0abb6p-55),   std::bit_cast<std::uint64_t>(0x1.59f48a72a4c6dp-55),
    std::bit_cast<std::uint64_t>(0x1.690cebb7aafb0p-56),   std::bit_cast<std::uint64_t>(0x1.063e1e21c5409p-54),
    std::bit_cast<std::uint64_t>(-0x1.3b3efbf5e2228p-54),  std::bit_cast<std::uint64_t>(-0x1.b32dcb94da51dp-56),
    std::bit_cast<std::uint64_t>(0x1.db72fc1f0eab4p-55),   std::bit_cast<std::uint64_t>(0x1.1affc2b91ce27p-56),
    std::bit_cast<std::uint64_t>(0x1.c1a7792cb3387p-55),   std::bit_cast<std::uint64_t>(0x1.36eae30af0cb3p-56),
    std::bit_cast<std::uint64_t>(0x1.4a385a63d07a7p-56),   std::bit_cast<std::uint64_t>(-0x1.ff7128fd391f0p-55),
};
// (exp(r) - 1) / r to r^5, highest power first: the polynomial of least
// relative error on |r| <= ln 2/32 (2^-58), found by the exchange method.
constexpr double kExpCoeff[] = {0x1.6c14c66a27a0ap-10, 0x1.11123afa8415ap-7, 0x1.55555558fe850p-5,
                                0x1.555555548f23ep-3,  0x1.fffffffffffb9p-2, 1.0};
constexpr double kShifter = 0x1.8p52;  // adding it rounds to an integer
constexpr double k16OverLn2 = 0x1.71547652b82fep+4;
constexpr double kLn2Over16High = 0x1.62e42fefa39efp-5;
constexpr double kLn2Over16Low = 0x1.abc9e3b39803fp-60;
constexpr std::uint64_t kIndexBias = 16 * 1100;  // keeps k + bias positive
// Inputs whose results are normal doubles, with room for the approximation.
constexpr double kNormalLow = -708.0;
constexpr double kNormalHigh = 709.0;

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

DZ_TARGET_PUSH("avx2,fma")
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

#define DZ_KERNELS(fn)                                                                               \
  if constexpr (std::is_same_v<T, double>)                                                          \
    return {base::cpu::has_fma() ? run<2, double, fn##_double2fma> : run<2, double, fn##_double2>,   \
            run<4, double, fn##_double4>, run<8, double, fn##_double8>};                             \
  else                                                                                              \
    return {base::cpu::has_fma() ? run<4, float, fn##_float4fma> : run<4, float, fn##_float4>,       \
            run<8, float, fn##_float8>, run<16, float, fn##_float16>};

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
  const bool avx2 = base::cpu::has_avx2() && base::cpu::has_fma();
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
