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
#include "base/narrow.hpp"

#include <immintrin.h>

// The library's header declares each width only when the whole translation
// unit is compiled for it; these kernels pick the width at run time, so the
// variants they call are declared here.
extern "C" {
#define DZ_DECLARE(fn)                                                                 \
  double Sleef_##fn##d1_u10purecfma(double);                                           \
  __m128d Sleef_##fn##d2_u10sse2(__m128d);                                             \
  __attribute__((target("avx2,fma"))) __m256d Sleef_##fn##d4_u10avx2(__m256d);         \
  __attribute__((target("avx512f"))) __m512d Sleef_##fn##d8_u10avx512f(__m512d);       \
  float Sleef_##fn##f1_u10purecfma(float);                                             \
  __m128 Sleef_##fn##f4_u10sse2(__m128);                                               \
  __attribute__((target("avx2,fma"))) __m256 Sleef_##fn##f8_u10avx2(__m256);           \
  __attribute__((target("avx512f"))) __m512 Sleef_##fn##f16_u10avx512f(__m512);
DZ_DECLARE(log)
DZ_DECLARE(log2)
DZ_DECLARE(log10)
#undef DZ_DECLARE
double Sleef_powd1_u10purecfma(double, double);
__m128d Sleef_powd2_u10sse2(__m128d, __m128d);
__attribute__((target("avx2,fma"))) __m256d Sleef_powd4_u10avx2(__m256d, __m256d);
__attribute__((target("avx512f"))) __m512d Sleef_powd8_u10avx512f(__m512d, __m512d);
float Sleef_powf1_u10purecfma(float, float);
__m128 Sleef_powf4_u10sse2(__m128, __m128);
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
// SSE2 variant, whose bits may differ by an ulp.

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
    (void)e;                                                                    \
    typedef T V __attribute__((vector_size(sizeof(T) * W)));                   \
    V x, y;                                                                     \
    std::memcpy(&x, a, sizeof x);                                               \
    for (int l = 0; l < W; ++l) y[l] = call(x[l] __VA_OPT__(, ) __VA_ARGS__);   \
    canonical_nan<T>(x, y);                                                     \
    std::memcpy(r, &y, sizeof y);                                               \
  }
#define DZ_DOUBLE_LANES(fn, M)                                                                    \
  M(double, 2, "sse2", _mm_loadu_pd, _mm_storeu_pd, Sleef_##fn##d2_u10sse2, _mm_set1_pd)            \
  M(double, 4, "avx2,fma", _mm256_loadu_pd, _mm256_storeu_pd, Sleef_##fn##d4_u10avx2, _mm256_set1_pd) \
  M(double, 8, "avx512f", _mm512_loadu_pd, _mm512_storeu_pd, Sleef_##fn##d8_u10avx512f, _mm512_set1_pd)
#define DZ_FLOAT_LANES(fn, M)                                                                     \
  M(float, 4, "sse2", _mm_loadu_ps, _mm_storeu_ps, Sleef_##fn##f4_u10sse2, _mm_set1_ps)             \
  M(float, 8, "avx2,fma", _mm256_loadu_ps, _mm256_storeu_ps, Sleef_##fn##f8_u10avx2, _mm256_set1_ps) \
  M(float, 16, "avx512f", _mm512_loadu_ps, _mm512_storeu_ps, Sleef_##fn##f16_u10avx512f, _mm512_set1_ps)
#define DZ_ALL_LANES(fn, M) DZ_DOUBLE_LANES(fn, M) DZ_FLOAT_LANES(fn, M)
#define DZ_LOG(T, W, ...) DZ_LANES(log, T, W, __VA_ARGS__)
#define DZ_LOG2(T, W, ...) DZ_LANES(log2, T, W, __VA_ARGS__)
#define DZ_LOG10(T, W, ...) DZ_LANES(log10, T, W, __VA_ARGS__)
DZ_FLOAT_LANES(log, DZ_LOG)  // f64 has its own kernel below
DZ_ALL_LANES(log2, DZ_LOG2)
DZ_ALL_LANES(log10, DZ_LOG10)
DZ_ALL_LANES(pow, DZ_POW_LANES)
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
#undef DZ_DOUBLE_LANES
#undef DZ_FLOAT_LANES
#undef DZ_POW_LANES
#undef DZ_LANES

// ---- the exponential ----
// exp(x) = 2^(k/16) * exp(r), k = round(x * 16/ln 2), |r| <= ln 2/32, with
// 2^(j/16) from a table as a double times (1 + tail) and exp(r) - 1 from a
// degree-6 polynomial. The reduction and the polynomial use fused
// multiply-adds; the result is t + t * q rounded once, q = exp(r) * (1 + tail)
// - 1 accurate to about 2^-56, so a normal result is within 0.65 ulp (a
// subnormal one, rounded twice, within 0.8). Every step is a correctly
// rounded IEEE operation, and the one branch (per vector, between a short form
// for normal results and the general form) chooses between forms that give
// the same bits, which is why the same source compiled for each width gives
// the same bits. (16 entries fit the two registers of one AVX-512 permute.)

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

// ---- the natural logarithm (double) ----
// A 256-entry table of 1/c and ln c for c near the middle of each slice of
// [0.6875, 1.375) (c = 1 on the two slices that meet at 1). Each 1/c was
// picked among the doubles next to 1/middle so that ln c is within 2^-63 of
// a double, and the degree-6 polynomial for ln(1 + r) - r, fitted for least
// error relative to r on |r| <= 2^-8, is within 2^-55.5 relative; a result is
// within 0.6 ulp.
alignas(64) constexpr double kLnInvC[256] = {
    0x1.73d5e0c3a1fe9p+0, 0x1.72c8998554358p+0, 0x1.71bcd7346c072p+0, 0x1.70b2967fddaa4p+0,
    0x1.6fa9d4335e984p+0, 0x1.6ea28d0fa8c73p+0, 0x1.6d9cbdf09c024p+0, 0x1.6c9863afed235p+0,
    0x1.6b957b36cba6ap+0, 0x1.6a94016c75a66p+0, 0x1.6993f34bb2cbep+0, 0x1.68954dd421456p+0,
    0x1.67980e0a0860dp+0, 0x1.669c31058bf5ap+0, 0x1.65a1b3dd13320p+0, 0x1.64a893abe5780p+0,
    0x1.63b0cda39f5fbp+0, 0x1.62ba5eecc5ed7p+0, 0x1.61c544be2f691p+0, 0x1.60d17c62e419ep+0,
    0x1.5fdf0317b5ca1p+0, 0x1.5eedd6312538dp+0, 0x1.5dfdf3012f1efp+0, 0x1.5d0f56eaac770p+0,
    0x1.5c21ff514005ep+0, 0x1.5b35e9a0ecf0fp+0, 0x1.5a4b13488a7e4p+0, 0x1.596179c0b53c1p+0,
    0x1.58791a953fd9dp+0, 0x1.5791f33e2ea46p+0, 0x1.56ac015863d1ap+0, 0x1.55c7426b792cfp+0,
    0x1.54e3b4194cea1p+0, 0x1.5401540154058p+0, 0x1.53201fcb02f55p+0, 0x1.52401524014f5p+0,
    0x1.516131c1f9c07p+0, 0x1.50837359e7140p+0, 0x1.4fa6d7aeb59d7p+0, 0x1.4ecb5c84cbcb9p+0,
    0x1.4df0ffae69978p+0, 0x1.4d17beef7893cp+0, 0x1.4c3f982e07ce8p+0, 0x1.4b68893b30f34p+0,
    0x1.4a928ffc8f032p+0, 0x1.49bdaa583b480p+0, 0x1.48e9d63c6bf81p+0, 0x1.481711a06f909p+0,
    0x1.47455a726abf9p+0, 0x1.4674aeb289482p+0, 0x1.45a50c65fa865p+0, 0x1.44d67192df648p+0,
    0x1.4408dc3fedfa0p+0, 0x1.433c4a80ccf16p+0, 0x1.4270ba692bc32p+0, 0x1.41a62a173e82cp+0,
    0x1.40dc97a65b9f6p+0, 0x1.4014013e763dcp+0, 0x1.3f4c6508c794fp+0, 0x1.3e85c128b539cp+0,
    0x1.3dc013dc013f6p+0, 0x1.3cfb5b53519e7p+0, 0x1.3c3795c36e45ep+0, 0x1.3b74c17880da9p+0,
    0x1.3ab2dca8013eep+0, 0x1.39f1e5a3ee4acp+0, 0x1.3931daaf8f6e4p+0, 0x1.3872ba1e70b6fp+0,
    0x1.37b48247a1d61p+0, 0x1.36f731813c6dbp+0, 0x1.363ac6239c203p+0, 0x1.357f3e9078e60p+0,
    0x1.34c4992bd228fp+0, 0x1.340ad460b0048p+0, 0x1.3351ee99a8830p+0, 0x1.3299e63eb1846p+0,
    0x1.31e2b9cdb0914p+0, 0x1.312c67b617406p+0, 0x1.3076ee7525c6bp+0, 0x1.2fc24c88d20ddp+0,
    0x1.2f0e80738db82p+0, 0x1.2e5b88b5e30e0p+0, 0x1.2da963dfbb393p+0, 0x1.2cf8107590e87p+0,
    0x1.2c478d0e06115p+0, 0x1.2b97d835d5478p+0, 0x1.2ae8f087718e1p+0, 0x1.2a3ad49af0904p+0,
    0x1.298d830d13767p+0, 0x1.28e0fa7d3e1fcp+0, 0x1.2835398e737cbp+0, 0x1.278a3ee908c0ap+0,
    0x1.26e00938e6ec8p+0, 0x1.263697210a9e5p+0, 0x1.258de757b949bp+0, 0x1.24e5f891d5dc0p+0,
    0x1.243ec97d49eedp+0, 0x1.239858d683bedp+0, 0x1.22f2a55ed09e3p+0, 0x1.224dadc7bbd63p+0,
    0x1.21a970dbddd83p+0, 0x1.2105ed5f1e328p+0, 0x1.20632211cecbap+0, 0x1.1fc10dc4fce6cp+0,
    0x1.1f1faf40fed92p+0, 0x1.1e7f0550db58dp+0, 0x1.1ddf0ec9e37ccp+0, 0x1.1d3fca840a066p+0,
    0x1.1ca1374e6c3b5p+0, 0x1.1c03540830d86p+0, 0x1.1b661f8cde813p+0, 0x1.1ac998b75ebadp+0,
    0x1.1a2dbe6a5e3c7p+0, 0x1.19928f89362c2p+0, 0x1.18f80afa73659p+0, 0x1.185e2fa218e43p+0,
    0x1.17c4fc72bfcd6p+0, 0x1.172c70549b819p+0, 0x1.16948a327a14fp+0, 0x1.15fd4908b1b17p+0,
    0x1.1566abc011579p+0, 0x1.14d0b153c98f0p+0, 0x1.143b58be6c88cp+0, 0x1.13a6a0f9cf039p+0,
    0x1.131288fdde27bp+0, 0x1.127f0fd237875p+0, 0x1.11ec346e3608dp+0, 0x1.1159f5db5f635p+0,
    0x1.10c8531d74924p+0, 0x1.10374b3b480a4p+0, 0x1.0fa6dd3f6732bp+0, 0x1.0f170834f27f1p+0,
    0x1.0e87cb297a518p+0, 0x1.0df9252debbe9p+0, 0x1.0d6b154fb86f7p+0, 0x1.0cdd9aa48ef33p+0,
    0x1.0c50b44450da1p+0, 0x1.0bc4614554f94p+0, 0x1.0b38a0be287dcp+0, 0x1.0aad71ce84d26p+0,
    0x1.0a22d3905366dp+0, 0x1.0998c51d7a6ddp+0, 0x1.090f45a1430a6p+0, 0x1.08865434dc531p+0,
    0x1.07fdf0053b2e5p+0, 0x1.0776182e23135p+0, 0x1.06eecbdf36933p+0, 0x1.06680a4010668p+0,
    0x1.05e1d27856a4fp+0, 0x1.055c23bcf9dafp+0, 0x1.04d6fd347a053p+0, 0x1.04525e0ddb1a9p+0,
    0x1.03ce4584b19a2p+0, 0x1.034ab2c50040dp+0, 0x1.02c7a504533d0p+0, 0x1.02451b7fc34ecp+0,
    0x1.01c3156571869p+0, 0x1.014191f57b6b3p+0, 0x1.00c0906c513cfp+0, 0x1.0000000000000p+0,
    0x1.0000000000000p+0, 0x1.fd04794bf92e9p-1, 0x1.fb0c610f46db8p-1, 0x1.f9182b6813bb2p-1,
    0x1.f727cce5f530cp-1, 0x1.f53b3a3fa204bp-1, 0x1.f3526857d0889p-1, 0x1.f16d4c4401f12p-1,
    0x1.ef8bdb36b7b9fp-1, 0x1.edae0a9b3d3b1p-1, 0x1.ebd3cff850b13p-1, 0x1.e9fd210636c18p-1,
    0x1.e829f39aef4fcp-1, 0x1.e65a3dc05c88dp-1, 0x1.e48df5950bc62p-1, 0x1.e2c511719ee09p-1,
    0x1.e0ff87be80b07p-1, 0x1.df3d4f19980e1p-1, 0x1.dd7e5e2f86a04p-1, 0x1.dbc2abe9bf21fp-1,
    0x1.da0a2f3803b35p-1, 0x1.d854df3e3564cp-1, 0x1.d6a2b340df2e4p-1, 0x1.d4f3a291900abp-1,
    0x1.d347a4bc492e1p-1, 0x1.d19eb157d7cbfp-1, 0x1.cff8c01ee5e8dp-1, 0x1.ce55c8e8e01eap-1,
    0x1.ccb5c3b636e59p-1, 0x1.cb18a89126046p-1, 0x1.c97e6fb15e44fp-1, 0x1.c7e7115d0cea2p-1,
    0x1.c65285fd5685dp-1, 0x1.c4c0c6163e4bcp-1, 0x1.c331ca3e916b0p-1, 0x1.c1a58b327f569p-1,
    0x1.c01c01bf40251p-1, 0x1.be9526d076a1dp-1, 0x1.bd10f365451aep-1, 0x1.bb8f6098794cfp-1,
    0x1.ba10679dbb484p-1, 0x1.b89401b894021p-1, 0x1.b71a284cff98cp-1, 0x1.b5a2d4d5b07e1p-1,
    0x1.b42e00da1702dp-1, 0x1.b2bba5ff269f9p-1, 0x1.b14bbdfd760a9p-1, 0x1.afde42a108045p-1,
    0x1.ae732dd1c29d8p-1, 0x1.ad0a79817766ap-1, 0x1.aba41fbd2e5a5p-1, 0x1.aa401aa21a513p-1,
    0x1.a8de646a740a8p-1, 0x1.a77ef750a56ffp-1, 0x1.a621cdb4f8fbbp-1, 0x1.a4c6e1feea995p-1,
    0x1.a36e2eb1c433dp-1, 0x1.a217ae575ff33p-1, 0x1.a0c35b92ecdeap-1, 0x1.9f7131153a095p-1,
    0x1.9e2129a7d5f05p-1, 0x1.9cd34017e5e57p-1, 0x1.9b876f5262db9p-1, 0x1.9a3db2456832cp-1,
    0x1.98f6040028ca1p-1, 0x1.97b05f8cb854cp-1, 0x1.966cc01966cb2p-1, 0x1.952b20d556a17p-1,
    0x1.93eb7d08c4536p-1, 0x1.92add00462d22p-1, 0x1.9172152b841dcp-1, 0x1.903847e834e6fp-1,
    0x1.8f0063be315cep-1, 0x1.8dca64397e3efp-1, 0x1.8c9644f01efcep-1, 0x1.8b64018b64011p-1,
    0x1.8a3395c018a03p-1, 0x1.8904fd50373e3p-1, 0x1.87d8340c090b5p-1, 0x1.86ad35cb59a2ap-1,
    0x1.8583fe7a7c03dp-1, 0x1.845c8a0ce517ap-1, 0x1.8336d4857d9b9p-1, 0x1.8212d9eba4032p-1,
    0x1.80f0965fe2a00p-1, 0x1.7fd00601263b7p-1, 0x1.7eb124ffa0550p-1, 0x1.7d93ef98be6b7p-1,
    0x1.7c786218ef1b6p-1, 0x1.7b5e78c876020p-1, 0x1.7a463007cf985p-1, 0x1.792f843c689d0p-1,
    0x1.781a71dd9912bp-1, 0x1.7706f55f33a04p-1, 0x1.75f50b519898cp-1, 0x1.74e4b040174f6p-1,
};
alignas(64) constexpr double kLnLogC[256] = {
    -0x1.7e3b8a446d1e6p-2, -0x1.7b54ec0baf343p-2, -0x1.787066e47845bp-2, -0x1.758df7afb6169p-2,
    -0x1.72ad9b8a6b3c1p-2, -0x1.6fcf4f5fbfb42p-2, -0x1.6cf310534c011p-2, -0x1.6a18db6fc0928p-2,
    -0x1.6740add871799p-2, -0x1.646a8498ab6f0p-2, -0x1.61965ce0641d5p-2, -0x1.5ec433db2dd6ep-2,
    -0x1.5bf406afd5b6dp-2, -0x1.5925d2abe94bfp-2, -0x1.56599506950afp-2, -0x1.538f4af37f036p-2,
    -0x1.50c6f1d5296a4p-2, -0x1.4e0086e30b091p-2, -0x1.4b3c076ce724cp-2, -0x1.487970ec5c7e2p-2,
    -0x1.45b8c0a17dfa4p-2, -0x1.42f9f400ca00ep-2, -0x1.403d086761574p-2, -0x1.3d81fb53b6cccp-2,
    -0x1.3ac8ca36e3173p-2, -0x1.3811728aff95bp-2, -0x1.355bf1c304500p-2, -0x1.32a8455f6b5f9p-2,
    -0x1.2ff66b0a956bcp-2, -0x1.2d46602531d2dp-2, -0x1.2a98226ec6256p-2, -0x1.27ebaf58d8d77p-2,
    -0x1.25410494e5779p-2, -0x1.22981fbef7a44p-2, -0x1.1ff0fe7cf4693p-2, -0x1.1d4b9e796c1b7p-2,
    -0x1.1aa7fd694c3d0p-2, -0x1.180618f1aad7dp-2, -0x1.1565eed4560d8p-2, -0x1.12c77cca32675p-2,
    -0x1.102ac0a92e8b5p-2, -0x1.0d8fb80e1acd2p-2, -0x1.0af660f17c370p-2, -0x1.085eb8fe92b91p-2,
    -0x1.05c8be12ed365p-2, -0x1.03346e01061ecp-2, -0x1.00a1c6a7f66a8p-2, -0x1.fc218bed990e4p-3,
    -0x1.f702d36777e1cp-3, -0x1.f1e75fa202f86p-3, -0x1.eccf2c8942b15p-3, -0x1.e7ba35f7744e4p-3,
    -0x1.e2a877b2c0d73p-3, -0x1.dd99edbb7fffep-3, -0x1.d88e93fb2f3a6p-3, -0x1.d38666871f4adp-3,
    -0x1.ce81614bc667cp-3, -0x1.c97f806f7cddep-3, -0x1.c480c00aacee6p-3, -0x1.bf851bfa328f4p-3,
    -0x1.ba8c90ae4adc1p-3, -0x1.b5971a2d8c235p-3, -0x1.b0a4b48379e4fp-3, -0x1.abb55c3dbdc5cp-3,
    -0x1.a6c90d420f201p-3, -0x1.a1dfc41a7ffabp-3, -0x1.9cf97cdce0d32p-3, -0x1.981633f4a1767p-3,
    -0x1.9335e5d039e90p-3, -0x1.8e588ec3e6d65p-3, -0x1.897e2b1ec646dp-3, -0x1.84a6b759f514ep-3,
    -0x1.7fd22fea41c87p-3, -0x1.7b00915fe766bp-3, -0x1.7631d83532a16p-3, -0x1.716600bfd9c78p-3,
    -0x1.6c9d07d52c28fp-3, -0x1.67d6e9d785811p-3, -0x1.6313a37335f1ep-3, -0x1.5e53314739aabp-3,
    -0x1.59958ffeb8e56p-3, -0x1.54dabc26104dfp-3, -0x1.5022b29fe3b69p-3, -0x1.4b6d6fefe237fp-3,
    -0x1.46baf1039b3d8p-3, -0x1.420b32740fd40p-3, -0x1.3d5e3126bc2f5p-3, -0x1.38b3e9e027462p-3,
    -0x1.340c597411381p-3, -0x1.2f677cb7bb386p-3, -0x1.2ac55088e041bp-3, -0x1.2625d1d9b89c4p-3,
    -0x1.2188fda53afccp-3, -0x1.1ceed098535f2p-3, -0x1.185747d5ef9f5p-3, -0x1.13c26067eee47p-3,
    -0x1.0f301717cf2b4p-3, -0x1.0aa0690508ab8p-3, -0x1.061353623d2b0p-3, -0x1.0188d2e405350p-3,
    -0x1.fa01c9c064d32p-4, -0x1.f0f70cdd9921ep-4, -0x1.e7f168ff1ff80p-4, -0x1.def0d8d466c02p-4,
    -0x1.d5f55674549f9p-4, -0x1.ccfedbfee1344p-4, -0x1.c40d640a55428p-4, -0x1.bb20e936d68adp-4,
    -0x1.b2396589bd759p-4, -0x1.a956d3d2ce56cp-4, -0x1.a0792e9277adfp-4, -0x1.97a07024cc012p-4,
    -0x1.8ecc933aeb53dp-4, -0x1.85fd927506ae6p-4, -0x1.7d33688743812p-4, -0x1.746e0fe64a934p-4,
    -0x1.6bad83c188563p-4, -0x1.62f1be96d1052p-4, -0x1.5a3abaefd8de3p-4, -0x1.5188743e7b631p-4,
    -0x1.48dae4bc31127p-4, -0x1.40320797df27ep-4, -0x1.378dd7deeacd0p-4, -0x1.2eee507b40490p-4,
    -0x1.26536c21cc3d9p-4, -0x1.1dbd2658a627dp-4, -0x1.152b799bb3c85p-4, -0x1.0c9e615dee359p-4,
    -0x1.0415d8a4bea85p-4, -0x1.f723b517fc46ap-5, -0x1.e624c4a0b5f24p-5, -0x1.d52ed6405d76ap-5,
    -0x1.c441e06f729ddp-5, -0x1.b35dd9def5093p-5, -0x1.a282b8a936137p-5, -0x1.91b073b5bab2ep-5,
    -0x1.80e70203514e0p-5, -0x1.70265a362e20fp-5, -0x1.5f6e72cd184a8p-5, -0x1.4ebf43349e456p-5,
    -0x1.3e18c1fc921ddp-5, -0x1.2d7ae588fde5ep-5, -0x1.1ce5a62bc34c4p-5, -0x1.0c58f9dee6d6fp-5,
    -0x1.f7a9b1ac2b6fap-6, -0x1.d6b2720e9ec12p-6, -0x1.b5cc25506a420p-6, -0x1.94f6b99a24473p-6,
    -0x1.74321cc5ad1c1p-6, -0x1.537e3f9c6222fp-6, -0x1.32db0f116347fp-6, -0x1.124879dd15cecp-6,
    -0x1.e38ce303331fcp-7, -0x1.a2a9c6c17044dp-7, -0x1.61e77dcf00088p-7, -0x1.2145ea2bdac5fp-7,
    -0x1.c189cbb0e2643p-8, -0x1.40c8a65018782p-8, -0x1.809048289860ap-9, 0x0.0p+0,
    0x0.0p+0, 0x1.7ee11dc7f0be5p-8, 0x1.3e72955717546p-7, 0x1.bcf712c743790p-7,
    0x1.1d7f7eb9eebb0p-6, 0x1.5c45a51b8d3f5p-6, 0x1.9ace759061d05p-6, 0x1.d91a66c543d63p-6,
    0x1.0b94f7e108ddap-5, 0x1.2a7ec2214e7b2p-5, 0x1.494acc34d90a8p-5, 0x1.67f94ee968667p-5,
    0x1.868a83083f7aap-5, 0x1.a4fe9fda2682ep-5, 0x1.c355dd2952e54p-5, 0x1.e19070c2760edp-5,
    0x1.ffae913539734p-5, 0x1.0ed839a692d7bp-4, 0x1.1dcb264e02bdap-4, 0x1.2cb0282ef459cp-4,
    0x1.3b87598b1b758p-4, 0x1.4a50d3baa3fe5p-4, 0x1.590cafce6b640p-4, 0x1.67bb073785f26p-4,
    0x1.765bf237fa697p-4, 0x1.84ef897dc42cap-4, 0x1.9375e544d0429p-4, 0x1.a1ef1d91403dfp-4,
    0x1.b05b49bee42efp-4, 0x1.beba819247474p-4, 0x1.cd0cdbf8c13cep-4, 0x1.db5270187d8b0p-4,
    0x1.e98b549671381p-4, 0x1.f7b79fdafc48ap-4, 0x1.02ebb42bf3c50p-3, 0x1.09f561ee719ffp-3,
    0x1.10f8e4264071bp-3, 0x1.17f6458fca570p-3, 0x1.1eed90e2dc2e8p-3, 0x1.25ded0abc69bep-3,
    0x1.2cca0f56a1805p-3, 0x1.33af575770e36p-3, 0x1.3a8eb2dbfa18fp-3, 0x1.41682bf727ce1p-3,
    0x1.483bccce6e32ap-3, 0x1.4f099f4a23177p-3, 0x1.55d1ad4232e90p-3, 0x1.5c94007df3272p-3,
    0x1.6350a28aaa842p-3, 0x1.6a079d0f7ab94p-3, 0x1.70b8f97a1aaadp-3, 0x1.7764c13217a06p-3,
    0x1.7e0afd59e8ccap-3, 0x1.84abb75865084p-3, 0x1.8b46f8223630ap-3, 0x1.91dcc8cc86e7bp-3,
    0x1.986d32281807ap-3, 0x1.9ef83d2769a20p-3, 0x1.a57df28244dedp-3, 0x1.abfe5aedbd0adp-3,
    0x1.b2797ee463225p-3, 0x1.b8ef670d92437p-3, 0x1.bf601bb0e4557p-3, 0x1.c5cba54d3014fp-3,
    0x1.cc320bf8aa0c4p-3, 0x1.d293581e8544bp-3, 0x1.d8ef91af31da5p-3, 0x1.df46c0d0c6eefp-3,
    0x1.e598ed6414743p-3, 0x1.ebe61f5789180p-3, 0x1.f22e5e72f1061p-3, 0x1.f871b293164e9p-3,
    0x1.feb02348271e1p-3, 0x1.0274dc16c236fp-2, 0x1.058f3c703eb97p-2, 0x1.08a73667c57c3p-2,
    0x1.0bbccdb0d253bp-2, 0x1.0ed005f657eb4p-2, 0x1.11e0e2d76628ep-2, 0x1.14ef67f886946p-2,
    0x1.17fb98e1508fdp-2, 0x1.1b05791f07a74p-2, 0x1.1e0d0c2e6c3f8p-2, 0x1.21125598615c7p-2,
    0x1.241558babf64ap-2, 0x1.2716190ee7534p-2, 0x1.2a1499f762b92p-2, 0x1.2d10deca2155ep-2,
    0x1.300aeacb47c81p-2, 0x1.3302c1606fd12p-2, 0x1.35f865c40d9c9p-2, 0x1.38ebdb38ed2fdp-2,
    0x1.3bdd24e6bef2cp-2, 0x1.3ecc461403fe7p-2, 0x1.41b941ce71e4ap-2, 0x1.44a41b463c44cp-2,
};
constexpr double kLn2High = 0x1.62e42fefa3800p-1;  // 42 bits: k * it is exact
constexpr double kLn2Low = 0x1.ef35793c76730p-45;
constexpr std::uint64_t kLnOffset = 0x3fe6000000000000;  // the bits of 0.6875
// (ln(1 + r) - r) / r^2, lowest power first.
constexpr double kLnCoeff[] = {-0x1.0000000000001p-1, 0x1.5555555516306p-2, -0x1.fffffffeed1e7p-3,
                               0x1.999b315c8cbd8p-3, -0x1.5557436949c0dp-3};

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
#include "voveve_zida/tensor/internal/ln_lanes.inc"
#undef DZ_LANES
}  // namespace base_width

DZ_TARGET_PUSH("avx2,fma")
namespace avx2_width {
#define DZ_LANES 4
#include "voveve_zida/tensor/internal/exp_lanes.inc"
#include "voveve_zida/tensor/internal/ln_lanes.inc"
#undef DZ_LANES
}  // namespace avx2_width
DZ_TARGET_POP

DZ_TARGET_PUSH("avx512f")
namespace avx512_width {
#define DZ_LANES 8
#include "voveve_zida/tensor/internal/exp_lanes.inc"
#include "voveve_zida/tensor/internal/ln_lanes.inc"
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
      if constexpr (std::is_same_v<T, double>)
        return {base_width::ln_run, avx2_width::ln_run, avx512_width::ln_run};
      else
        return {base::cpu::has_fma() ? run<4, float, log_float4fma> : run<4, float, log_float4>,
                run<8, float, log_float8>, run<16, float, log_float16>};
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

template <class T>
void map_any(Function f, const T* in, T* out, std::size_t n) {
  dispatch(kernels<T>(f), in, T(0), out, n);
}

// The library's power gives an infinity for every result whose logarithm
// passes a bound set a little below that of the largest finite value (for
// doubles 709.78271114955743, about 1.7e-6 short of ln(max), so x^e in
// [0.9999983 max, max] overflowed; for floats 88.7228317, 7e-6 short). A
// result the library made infinite from a finite nonzero base and a finite
// exponent is taken again from the C library's double power (within 0.52
// ulp), rounded once more for floats: in the last stretch below the largest
// value that gives the finite result within 1 ulp, and beyond it the same
// infinity. Every width reaches the same lanes, so the bits stay the same
// on every width. A cheap test of the exponents first skips the lanes that
// overflow by far.
template <class T>
void settle_overflow(const T* in, T e, T* out, std::size_t n) {
  if (!std::isfinite(e)) return;
  constexpr int kMaxExp = std::numeric_limits<T>::max_exponent;  // 1024 or 128
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isinf(out[i])) continue;
    const T x = in[i];
    if (!std::isfinite(x) || x == T(0)) continue;
    // |x| in [2^k, 2^(k+1)), so |e log2|x|| ≥ |e| min(|k|, |k + 1|) (more
    // than the exponent range: far beyond the largest value).
    const int k = std::ilogb(x);
    const double least = std::fabs(static_cast<double>(e)) * std::min(std::abs(k), std::abs(k + 1));
    if (least > kMaxExp + 1) continue;
    const double r = std::pow(static_cast<double>(x), static_cast<double>(e));
    if constexpr (std::is_same_v<T, float>) out[i] = base::narrow_to_f32(r);
    else out[i] = r;
  }
}

template <class T>
void pow_any(const T* in, T e, T* out, std::size_t n) {
  dispatch(pow_kernels<T>(), in, e, out, n);
  settle_overflow(in, e, out, n);
}

}  // namespace

void map(Function f, const double* in, double* out, std::size_t n) { map_any(f, in, out, n); }
void map(Function f, const float* in, float* out, std::size_t n) { map_any(f, in, out, n); }
void pow(const double* in, double e, double* out, std::size_t n) { pow_any(in, e, out, n); }
void pow(const float* in, float e, float* out, std::size_t n) { pow_any(in, e, out, n); }

}  // namespace voveve_zida::tensor::transcendental
