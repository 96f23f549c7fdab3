/*
 * Applies exp, ln, log2, log10 or a power with one shared exponent to an array of f32 or f64
 * values, with kernels built for three vector widths. The tables and constants come first, and the
 * same .inc sources are then included once per width, each time in its own namespace and under its
 * own instruction set. A call to map or pow picks a triple of kernels for the function and element
 * type, and dispatch then runs the one that active_path names. The only mutable state is the
 * atomic path request, which is read on each dispatch, so a forced path counts from the next call
 * on.
 */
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

namespace voveve_zida::tensor::transcendental {

namespace {

// The path asked for by force_path, shared by the whole process; Auto leaves the choice to the
// processor. Its constructor is constexpr, so the value is in place before any dynamic initializer
// runs, and a call made from one already sees Auto.
std::atomic<Path> forced{Path::Auto};

// A NaN result keeps the NaN of the input (made quiet) or becomes the
// positive quiet NaN, whichever lane width produced it. Integer lane
// operations on the bits, inside each width's own function. The vectors go
// by reference: this helper carries no instruction set of its own, and a wide
// vector passed by value to it would change the calling convention (clang
// refuses that).
template <class T, class V>
[[gnu::always_inline]] inline void canonical_nan(const V& x, V& r) {
  using I = std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t>;
  // Integer lanes of the same total size as V and the same lane width as T, so the casts below
  // only rename the bits: a 32-byte V of double becomes four 64-bit lanes.
  typedef I U __attribute__((vector_size(sizeof(V))));
  // The largest signed integer has each bit set but the sign, so an AND with it gives the bits of
  // the absolute value.
  constexpr I kAbs = std::numeric_limits<I>::max();
  // With the sign cleared, IEEE bit patterns order as integers and the NaNs lie just above
  // infinity. For float, infinity is 0x7f800000 and the quiet NaN 0x7fc00000, so "greater than
  // kInf" is an exact NaN test that a signed integer compare can do.
  constexpr I kInf = std::bit_cast<I>(std::numeric_limits<T>::infinity());
  // The top bit of the stored fraction, which marks a NaN as quiet. digits counts the implicit
  // leading bit, hence the 2: for float 24 - 2 gives bit 22, for double 53 - 2 gives bit 51.
  constexpr I kQuiet = I{1} << (std::numeric_limits<T>::digits - 2);
  constexpr I kNaN = std::bit_cast<I>(std::numeric_limits<T>::quiet_NaN());
  const U xb = reinterpret_cast<U>(x), rb = reinterpret_cast<U>(r);
  // The vector compare yields a full mask per lane and ?: selects lane by lane. A NaN in x keeps
  // its sign and payload and gains the quiet bit. Where x is a number, as in ln(-1), the result is
  // the positive quiet NaN, which replaces the NaN with its sign bit set that x86 arithmetic makes
  // for an invalid operation.
  const U fixed = (xb & kAbs) > kInf ? (xb | kQuiet) : (U{} + kNaN);
  // A lane whose result is a number passes through with its bits untouched. x must still be the
  // original input here, so a caller working in place has to keep its own copy of x before writing
  // r.
  r = reinterpret_cast<V>((rb & kAbs) > kInf ? fixed : rb);
}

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
// 1.5 * 2^52. Doubles between 2^52 and 2^53 are whole numbers, so the addition itself rounds to
// the nearest integer and leaves that integer in the low bits of the sum; the extra half keeps
// negative integers in the same range. This depends on the round-to-nearest mode and on the
// compiler not simplifying the sum and a later subtraction away.
constexpr double kShifter = 0x1.8p52;  // adding it rounds to an integer
// 16/ln 2, about 23.08. For x = 1 the product rounds to k = 23 = 16 * 1 + 7, so the result is 2^1
// times table entry 7 times exp(r).
constexpr double k16OverLn2 = 0x1.71547652b82fep+4;
// ln 2/16 rounded to a double; the Low part below holds what the rounding dropped. High fills all
// 53 bits, so k * High fits no double in general and must be formed inside a fused multiply-add.
// For x = 1, k = 23, r is 1 - 23 * 0.0433217 = 0.0036, well inside ln 2/32 = 0.0217.
constexpr double kLn2Over16High = 0x1.62e42fefa39efp-5;
constexpr double kLn2Over16Low = 0x1.abc9e3b39803fp-60;
// A multiple of 16, so adding it leaves the table index j = k mod 16 as it is and only moves the
// exponent by 1100. k = -1 becomes 17599 = 16 * 1099 + 15, that is j = 15 and e = 1099 - 1100 =
// -1. It is large enough because exp(x) rounds to zero below about x = -745, where k is near
// -17200.
constexpr std::uint64_t kIndexBias = 16 * 1100;  // keeps k + bias positive
// Inputs whose results are normal doubles, with room for the approximation.
constexpr double kNormalLow = -708.0;
// The exact limits are about -708.4, below which the result is subnormal, and 709.78, above which
// it overflows. Moving either bound past its limit would break the table trick, since adding k <<
// 48 gives the right exponent only while the result is normal.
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
// ln c for the matching entry of kLnInvC, rounded to a double; both tables must keep the same
// order. Entry 0 has 1/c = 1.4525, so c = 0.6885 and ln c = -0.3733. Entries 159 and 160, on
// either side of 1, are exactly zero: ln x then comes from the polynomial alone there, and a tiny
// result is not lost in the cancellation of two larger terms.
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
// -ln(1/c) - kLnLogC[i] for the table's 1/c: ln c to twice a double's
// precision, for the power and the base-2 and base-10 logarithms.
alignas(64) constexpr double kLnLogCLow[256] = {
    -0x1.eaba398b731c1p-65, 0x1.2c84a2c8a20cep-72, 0x1.0b020112effb4p-71, -0x1.31dd87d058f0ep-73,
    -0x1.9fac58a70d96dp-73, -0x1.94d81296b8a78p-65, -0x1.741be38d7626ep-64, -0x1.5964d87ab6f04p-71,
    -0x1.57752ce979cbep-64, -0x1.0f574c61eb86ap-66, -0x1.a134692163832p-66, -0x1.2780b8e51f4c6p-64,
    -0x1.1e65413d24868p-64, -0x1.8339201c5ec0ap-64, 0x1.6a291c4c3ff6bp-65, -0x1.05b2e148518f3p-65,
    0x1.fd1302f824fc5p-72, -0x1.b14fc2a382dd1p-66, -0x1.6d7b01bf7a7ddp-64, 0x1.32720f350c2cdp-71,
    0x1.cfa150cead2c7p-68, 0x1.30556de28a693p-74, -0x1.fc87f3b408cdap-66, -0x1.e6486baec1515p-65,
    -0x1.a89045bbc2d62p-72, -0x1.75c76dd274799p-65, -0x1.48c6f03d5c6bfp-64, -0x1.7cf1f2c312ec3p-71,
    -0x1.55e2a86e68ec2p-65, -0x1.094fa33e98c32p-68, -0x1.3587799745c41p-71, 0x1.697b64d1c3a80p-74,
    0x1.3f10881187660p-64, 0x1.609580dec6ac7p-64, 0x1.5d801e901ab8cp-65, 0x1.83bd1a980ef6cp-65,
    -0x1.0b90c4d58ca9ap-66, -0x1.58f6b63682ed6p-71, 0x1.6fdb55da84db6p-64, -0x1.2892f5d302683p-68,
    -0x1.21c20dcaf375ap-72, -0x1.136f47cd77749p-64, -0x1.ce55453b13029p-65, -0x1.4cb09a205ed42p-67,
    0x1.7971bf515dacdp-74, 0x1.d5a671f47e984p-66, -0x1.4c006f7208124p-66, 0x1.fee0fc85e51adp-74,
    0x1.4599cf88b5b3bp-64, -0x1.4ece2c98be7f5p-64, -0x1.d2e8bd1e7bfd1p-71, -0x1.1c3c91c77d2c5p-64,
    -0x1.53855e0a91594p-66, -0x1.caf6f01c33d5ap-66, 0x1.1a5fa8ef702c7p-71, 0x1.6712657869231p-65,
    -0x1.06d37f26bee52p-64, 0x1.81ec55ce56b4cp-72, -0x1.2cf1092905db3p-72, -0x1.0e9f28a1c16a6p-65,
    0x1.7779a4d8acc37p-69, -0x1.5436d3d043094p-64, -0x1.222023c231c82p-67, -0x1.3f33aa5c82176p-70,
    -0x1.aceffaa563f06p-72, 0x1.f1ac5c0061b0fp-71, 0x1.de77d642f10f7p-65, -0x1.9d91703e8de9ep-66,
    -0x1.675133f761c7cp-72, -0x1.04ef8bb977f9dp-70, 0x1.324f1a6893698p-74, 0x1.56fc30480c5a3p-67,
    -0x1.8b5c3ec98358cp-72, 0x1.540730b922649p-73, 0x1.a8ddf1edf3605p-71, -0x1.9c31b45203a4dp-72,
    -0x1.ae17c568b1c95p-76, 0x1.8538369e336bap-67, 0x1.53c87aa0bc090p-64, -0x1.abadc534b03f3p-76,
    -0x1.1c4eeee46085ap-64, 0x1.1a372f2b69cf4p-65, -0x1.62184197792f7p-65, 0x1.8548c35a15023p-65,
    -0x1.01194471d36c9p-70, 0x1.642d04437e221p-65, 0x1.ebda4eda6bfe9p-68, 0x1.51705fe3e61a7p-66,
    0x1.efb3a70ea4c66p-65, -0x1.09a93e1769d4ap-72, -0x1.ead7ca24abbe8p-65, -0x1.dd5466491de35p-66,
    -0x1.20952948fc02bp-67, 0x1.c8c957e5964a3p-67, 0x1.0128792e23f62p-71, -0x1.2c35342c1c96dp-72,
    0x1.06ba1b2aad504p-66, -0x1.86f561f03b723p-65, -0x1.814c36f30745ap-65, -0x1.df6773def82f8p-71,
    -0x1.5658783504d4ep-66, 0x1.27b1a7c502e81p-65, -0x1.eb754263abe7cp-65, 0x1.04ba69d7dcf60p-66,
    -0x1.688b315e26e2bp-66, 0x1.a031db54dc444p-65, -0x1.501c3d7c4a176p-65, 0x1.aa2cdc7164779p-67,
    -0x1.002e185001295p-68, 0x1.59edcf6f9e2abp-71, 0x1.b26b547311621p-65, 0x1.732093e3634c0p-68,
    0x1.be67f7ad3ea37p-65, 0x1.9970c1ca79e40p-68, -0x1.9c370c1ba6fedp-73, -0x1.0dc581c28e690p-64,
    0x1.9fbb6caedd2edp-66, 0x1.73e09f5d5dfb5p-73, 0x1.25d8f0f855262p-73, -0x1.68d60185d99ddp-69,
    0x1.bee7bfe949722p-65, -0x1.8ebea02646d4ap-65, -0x1.162c4d8e6341fp-80, 0x1.228837aa0a127p-67,
    -0x1.42674ab21a5efp-75, -0x1.0761e0ee9e046p-73, 0x1.20e061052aeb2p-64, 0x1.1396d243a6dc6p-74,
    -0x1.b9a7505c1a09ap-71, 0x1.baac21a5854b4p-65, 0x1.d19d9a23c5720p-66, 0x1.2a29bbd68fd58p-64,
    0x1.6cf5e5d58ee56p-65, -0x1.c789570ca61d0p-74, 0x1.80efc8e296e7cp-65, -0x1.0a04bf565dd2bp-64,
    -0x1.d1edbe7be3815p-65, 0x1.4e5197eddb238p-75, -0x1.14b6f43b1a156p-64, 0x1.ee77cee8a724ap-66,
    -0x1.2cdf11d2df131p-74, -0x1.0a7d49e436bbap-64, 0x1.c9c8199dcbde0p-66, -0x1.119cc3bce7d4ep-67,
    -0x1.e4a52153a8a70p-75, -0x1.4bd13908db50fp-76, -0x1.4904a9f2a7a8dp-72, 0x1.0693080ae9e8ap-64,
    -0x1.a81420bbd7875p-65, 0x1.224e106a85925p-77, -0x1.89c75f04bbb41p-75, -0x1.e9e3ff3e7a07dp-67,
    0x1.47b45033e537dp-65, 0x1.35b4d1c8470b4p-66, 0x1.f7ccce5d9f3a6p-77, -0x1.be2757131ae70p-66,
    0x1.125885604e657p-64, -0x1.6fcd7f40492a1p-75, 0x1.6958f3f3b017bp-65, 0x0.0p+0,
    0x0.0p+0, -0x1.11dd2bf10885ap-64, -0x1.11c3344a05077p-65, 0x1.2f7b2ee175668p-67,
    0x1.5f00ce1692613p-64, 0x1.de927827bf774p-65, -0x1.13f76d4fab99bp-66, 0x1.658cfb9a18d8ep-65,
    -0x1.df092735ce4fcp-67, 0x1.0add3804168d5p-66, 0x1.4adfa48e80a66p-66, -0x1.0996ca95ecf22p-66,
    0x1.7b2d4e5b75849p-64, -0x1.f8ae5aa3905bep-68, -0x1.31177f297513ep-64, 0x1.9b9d617a363f1p-65,
    -0x1.1341778e78ab5p-74, -0x1.0d4d9fc2d546ap-73, -0x1.c42033526f9b2p-68, -0x1.5dd898f76c424p-65,
    0x1.35a9ae76ca259p-64, -0x1.f20df18bfc228p-69, -0x1.f4b429322d5c4p-68, -0x1.1ae41a711231bp-64,
    -0x1.80b551dd32de3p-74, -0x1.307aab60c1cadp-65, 0x1.3e4597417f6d3p-75, -0x1.df6abe32761c3p-71,
    0x1.831f094c5a19ep-64, -0x1.3289f48aa63a2p-67, 0x1.b50dd7430a7fap-64, 0x1.5ab8607d9a477p-66,
    0x1.138a1d2e1c356p-65, -0x1.a25c91bd451b7p-66, 0x1.68c7fc6ac6286p-64, 0x1.4754172c49be5p-64,
    -0x1.6634af5c54617p-71, 0x1.6849e46ece7dcp-64, 0x1.b84bb247c1cbep-65, 0x1.4f17644b0ba44p-64,
    -0x1.f1c4c19638585p-65, 0x1.45fce54928b3cp-65, -0x1.8324e45f27d21p-64, 0x1.efc0f6d102748p-66,
    0x1.391fb1b6a865fp-65, 0x1.050150da52e9bp-64, 0x1.bb4c8fd4d920cp-65, -0x1.10a7f2ddf2b7dp-72,
    0x1.5702c763ed4cbp-66, 0x1.123453da1938fp-66, 0x1.ed52b7ddaf56dp-65, -0x1.521dc9c26c476p-64,
    -0x1.4666e8462dc1fp-66, 0x1.20b1d42f59490p-64, 0x1.0816ebe674944p-65, -0x1.2c39545b7f507p-65,
    0x1.64dd44002baaap-64, 0x1.3018c801a3de3p-67, 0x1.943b3576d738ap-65, -0x1.14617b0494e79p-65,
    0x1.6f92ff571d455p-64, -0x1.b8ddb20198becp-68, 0x1.47c378b627d99p-65, -0x1.5382292be68e0p-66,
    -0x1.97feef2774ef7p-64, 0x1.65d6ae1a73597p-73, 0x1.e4d9c3e894a31p-69, -0x1.2ac4313e8e790p-65,
    -0x1.870a0e6d23854p-65, -0x1.b92cfb513df3fp-65, 0x1.d7d037c189c77p-65, -0x1.580037dbb2d4fp-65,
    -0x1.3b910b0f6ad62p-67, 0x1.39f06b86ec393p-66, 0x1.432dc952d3ca9p-64, 0x1.40c5a328f33dap-64,
    0x1.98bb9bfa9b7eep-65, 0x1.6bd2ac0783197p-64, 0x1.769e3caf19accp-68, 0x1.a20368731acbep-64,
    0x1.62d765f32ffe1p-66, 0x1.923aa1d8805f6p-64, -0x1.1960ec25e1e7dp-65, 0x1.7452a18884e61p-65,
    -0x1.c350b1c6b72a7p-75, -0x1.3c91647ee7f79p-64, 0x1.5c18aa4862b06p-65, -0x1.3914b1c8302e5p-64,
    -0x1.47af387554d38p-65, -0x1.6e41f32ce8537p-64, -0x1.7ae9a831025f2p-64, 0x1.733ea65056d16p-64,
    -0x1.6f3284ef6c4c0p-73, 0x1.dc3d6a2860244p-70, -0x1.fc308164905a6p-75, 0x1.e6f9ec24edb7fp-65,
};
// The exponent k of a double needs at most 11 bits, subnormals included (down to -1074), and 42 +
// 11 = 53, so the product fits a double without rounding. Giving this constant more bits would
// lose that.
constexpr double kLn2High = 0x1.62e42fefa3800p-1;  // 42 bits: k * it is exact
// The part of ln 2 that kLn2High leaves out. It starts 45 places below the point, so k times it is
// a small correction whose own rounding error hardly counts.
constexpr double kLn2Low = 0x1.ef35793c76730p-45;
// Subtracting this from the bits of x leaves the power of two in the exponent field and the slice
// number in the top 8 fraction bits. For x = 1, 0x3ff0000000000000 less the offset is
// 0x000a000000000000: exponent 0, slice 0xa0 = 160. x = 2 gives the same slice with exponent 1.
// Starting at 0.6875 instead of 1 keeps values just below 1 at exponent 0, so no multiple of ln 2
// has to cancel there.
constexpr std::uint64_t kLnOffset = 0x3fe6000000000000;  // the bits of 0.6875
// (ln(1 + r) - r) / r^2, lowest power first.
constexpr double kLnCoeff[] = {-0x1.0000000000001p-1, 0x1.5555555516306p-2, -0x1.fffffffeed1e7p-3,
                               0x1.999b315c8cbd8p-3, -0x1.5557436949c0dp-3};

// (ln(1 + r) - r + r^2/2) / r^3 to r^5 (the series), lowest power first.
constexpr double kLnPairCoeff[] = {1.0 / 3, -1.0 / 4, 1.0 / 5, -1.0 / 6, 1.0 / 7, -1.0 / 8};
// (exp(r) - 1) / r to r^6 for the power, highest power first, fitted at
// Chebyshev nodes on |r| <= ln 2/32: r times it is within 2^-64.5 of
// exp(r) - 1, which keeps the power's result within about 0.53 ulp.
constexpr double kExpPairCoeff[] = {0x1.a01b389c05b3fp-13, 0x1.6c181f479b148p-10, 0x1.11111110c65c2p-7,
                                    0x1.55555554ad3e3p-5,  0x1.5555555555556p-3,  0x1.0000000000003p-1,
                                    1.0};
// ln 2/16 in two parts, the first of 38 bits.
constexpr double kLn2Over16High38 = 0x1.62e42fefa0000p-5;
// What the 38-bit part leaves of ln 2/16. The split differs from kLn2Over16High on purpose: k
// needs at most 15 bits while a double power is finite and non-zero, and 38 + 15 = 53, so k times
// the first part is exact even as a plain product.
constexpr double kLn2Over16Low38 = 0x1.cf79abc9e3b3ap-44;
// 1/ln 2 and 1/ln 10 in two parts.
constexpr double kLog2eHigh = 0x1.71547652b82fep+0;
// The part of 1/ln 2 below the last place of kLog2eHigh. One double alone may be off by up to
// 2^-53 relative, about as much as the final rounding, so a logarithm scaled by it alone could not
// stay near half an ulp.
constexpr double kLog2eLow = 0x1.777d0ffda0d24p-56;
// 1/ln 10, about 0.4343. The high and low parts belong together: changing one without the other
// leaves a sum that is no longer the constant to twice a double's precision.
constexpr double kLog10eHigh = 0x1.bcb7b1526e50ep-2;
constexpr double kLog10eLow = 0x1.95355baaafad3p-57;

// The float logarithm's table: 1/c (24 bits) and -ln(1/c) for 16 slices of
// [0.671875, 1.34375) (the bits of its lower end are kLnFloatOffset), 1/c
// near the middle of each slice's 1/z and c = 1 on the slice around 1.
constexpr std::uint64_t kLnFloatOffset = 0x3fe5800000000000;
// A float has 24 significant bits and so has each 1/c, so their product takes at most 48 bits and
// is exact in a double; r = z * (1/c) - 1 then carries no rounding error. Longer entries would end
// that. The bits of 1 less kLnFloatOffset are 0x000a800000000000, whose top four fraction bits
// give slice 10, the entry with c = 1 that spans 0.984375 to 1.03125.
alignas(64) constexpr std::uint64_t kLnFloatInvC[16] = {
    std::bit_cast<std::uint64_t>(0x1.745d18p+0), std::bit_cast<std::uint64_t>(0x1.642c86p+0),
    std::bit_cast<std::uint64_t>(0x1.555556p+0), std::bit_cast<std::uint64_t>(0x1.47ae14p+0),
    std::bit_cast<std::uint64_t>(0x1.3b13b2p+0), std::bit_cast<std::uint64_t>(0x1.2f684cp+0),
    std::bit_cast<std::uint64_t>(0x1.24924ap+0), std::bit_cast<std::uint64_t>(0x1.1a7b96p+0),
    std::bit_cast<std::uint64_t>(0x1.111112p+0), std::bit_cast<std::uint64_t>(0x1.084210p+0),
    std::bit_cast<std::uint64_t>(0x1.000000p+0), std::bit_cast<std::uint64_t>(0x1.e1e1e2p-1),
    std::bit_cast<std::uint64_t>(0x1.c71c72p-1), std::bit_cast<std::uint64_t>(0x1.af286cp-1),
    std::bit_cast<std::uint64_t>(0x1.99999ap-1), std::bit_cast<std::uint64_t>(0x1.861862p-1),
};
// ln c in the order of kLnFloatInvC. For z = 1.25 the slice is 14, where 1/c is about 0.8 and this
// entry is ln 1.25 = 0.2231. Entry 10 is zero, so logarithms near 1 come from the polynomial
// alone.
alignas(64) constexpr std::uint64_t kLnFloatLogC[16] = {
    std::bit_cast<std::uint64_t>(-0x1.7fafa5bd81514p-2), std::bit_cast<std::uint64_t>(-0x1.522ae1b38a3d5p-2),
    std::bit_cast<std::uint64_t>(-0x1.269623134db8ap-2), std::bit_cast<std::uint64_t>(-0x1.f991c3cb3b370p-3),
    std::bit_cast<std::uint64_t>(-0x1.a93ed8c8ad9cap-3), std::bit_cast<std::uint64_t>(-0x1.5bf407b543db1p-3),
    std::bit_cast<std::uint64_t>(-0x1.1178ee227e458p-3), std::bit_cast<std::uint64_t>(-0x1.9335e4d594988p-4),
    std::bit_cast<std::uint64_t>(-0x1.08599959e39a5p-4), std::bit_cast<std::uint64_t>(-0x1.0415c89e74404p-5),
    std::bit_cast<std::uint64_t>(0x0.0p+0),              std::bit_cast<std::uint64_t>(0x1.f0a30a01162a7p-5),
    std::bit_cast<std::uint64_t>(0x1.e27074e2af2e8p-4),  std::bit_cast<std::uint64_t>(0x1.5ff3060a793d5p-3),
    std::bit_cast<std::uint64_t>(0x1.c8ff7a79a9a26p-3),  std::bit_cast<std::uint64_t>(0x1.1675c97aba611p-2),
};
// (ln(1 + r) - r) / r^2, lowest power first, fitted at Chebyshev nodes on
// |r| <= 2^-5: to r^4 for the float logarithms (r + r^2 p(r) within 2^-36.7
// of ln(1 + r) relative), to r^5 for the float power (2^-42.9).
constexpr double kLnFloatCoeff[] = {-0x1.0000000000000p-1, 0x1.5555527935b30p-2, -0x1.fffffafebfbd4p-3,
                                    0x1.99f5191afadcap-3, -0x1.55a5655875f2ap-3};
// The power needs the longer polynomial because its logarithm is multiplied by the exponent, and
// an absolute error in e * ln x becomes a relative error of the result. Near the largest float e *
// ln x is about 88.7, which turns 2^-42.9 into about 2^-36.4, still far below the 2^-24 of a
// float's rounding.
constexpr double kLnFloatPowCoeff[] = {-0x1.0000000008026p-1, 0x1.5555555563929p-2, -0x1.fffff6fd65cc4p-3,
                                       0x1.999991973bf41p-3,  -0x1.55b56af38539ap-3, 0x1.24e7b2210c515p-3};
// exp(r) - 1 = r (1 + r/2 + ... + r^4/120) (the series) for the float power.
constexpr double kExpFloatCoeff[] = {1.0 / 120, 1.0 / 24, 1.0 / 6, 0.5, 1.0};
constexpr double kLn2 = 0x1.62e42fefa39efp-1;

// Compiles everything up to DZ_TARGET_POP for one instruction set; clang
// ignores GCC's target pragma and takes an attribute for every function instead.
#define DZ_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define DZ_TARGET_PUSH(isa) DZ_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
// Pushes and pops must pair up, or the wider instruction set would leak into the functions that
// follow.
#define DZ_TARGET_POP DZ_PRAGMA(clang attribute pop)
#else
// push_options saves the options in force before target(isa) changes them, so the pop returns to
// the options of the command line whatever they were.
#define DZ_TARGET_PUSH(isa) DZ_PRAGMA(GCC push_options) DZ_PRAGMA(GCC target(isa))
#define DZ_TARGET_POP DZ_PRAGMA(GCC pop_options)
#endif

namespace base_width {
// Two doubles, one 128-bit register, compiled with the file's own options since no target is
// pushed. Each width defines DZ_LANES afresh and removes it afterwards, because defining a macro
// again with another value is an error. The includes sit inside a namespace, so a standard header
// that the lane sources need has to be included at the top of the file.
#define DZ_LANES 2
#include "voveve_zida/tensor/internal/exp_lanes.inc"
#include "voveve_zida/tensor/internal/ln_lanes.inc"
#include "voveve_zida/tensor/internal/pow_lanes.inc"
#undef DZ_LANES
}  // namespace base_width

// Both features are named here, and active_path tests both before it picks this width. An
// instruction set added to this list needs a matching test there, or the kernel could hit an
// illegal instruction.
DZ_TARGET_PUSH("avx2,fma")
namespace avx2_width {
// Four doubles, one 256-bit register. The namespace gives this copy of the kernels its own names,
// and the enclosing unnamed namespace gives them internal linkage, so the linker cannot merge them
// with a copy built for another instruction set.
#define DZ_LANES 4
#include "voveve_zida/tensor/internal/exp_lanes.inc"
#include "voveve_zida/tensor/internal/ln_lanes.inc"
#include "voveve_zida/tensor/internal/pow_lanes.inc"
#undef DZ_LANES
}  // namespace avx2_width
// Popped before the next push, so that the AVX-512 section starts from the base options and not
// from a mixture.
DZ_TARGET_POP

DZ_TARGET_PUSH("avx512f")
namespace avx512_width {
// Eight doubles, one 512-bit register. Only the foundation set avx512f is enabled, so the lane
// sources can use no instruction from the other AVX-512 extensions at this width.
#define DZ_LANES 8
#include "voveve_zida/tensor/internal/exp_lanes.inc"
#include "voveve_zida/tensor/internal/ln_lanes.inc"
#include "voveve_zida/tensor/internal/pow_lanes.inc"
#undef DZ_LANES
}  // namespace avx512_width
// What follows must run on any x86-64 processor, because it is the code that finds out which
// kernel may be called. It therefore has to stay outside the pushed sections.
DZ_TARGET_POP

template <class T>
using Kernel = void (*)(const T*, T, T*, std::size_t);

// One function's entry points at the three widths. They share a signature, so dispatch can treat
// logarithms, exponentials and powers alike.
template <class T>
struct Kernels {
  // The initializers below fill these by position, and all three have the same type, so the
  // compiler would accept a swapped pair. The order base, avx2, avx512 must be kept, or a
  // processor would be handed a kernel it cannot run.
  Kernel<T> base, avx2, avx512;
};

// Builds the triple for one function. It only takes addresses and calls nothing, so naming the
// AVX-512 kernels is harmless on a processor without them; the choice of width is left to
// dispatch.
template <class T>
Kernels<T> kernels(Function f) noexcept {
  switch (f) {
    case Function::Exp:
      return {base_width::exp_run<T>, avx2_width::exp_run<T>, avx512_width::exp_run<T>};
    case Function::Ln:
      // For double, ln has a kernel of its own, while float ln shares log_run with the other
      // bases. The test is made at compile time, so the float version of this function contains no
      // reference to ln_run, which has no template argument for the element type.
      if constexpr (std::is_same_v<T, double>)
        return {base_width::ln_run, avx2_width::ln_run, avx512_width::ln_run};
      else
        return {base_width::log_run<Function::Ln, T>, avx2_width::log_run<Function::Ln, T>,
                avx512_width::log_run<Function::Ln, T>};
    // The base is a template argument of log_run, so each logarithm is compiled as a separate
    // kernel and the inner loop needs no test of the function.
    case Function::Log2:
      return {base_width::log_run<Function::Log2, T>, avx2_width::log_run<Function::Log2, T>,
              avx512_width::log_run<Function::Log2, T>};
    case Function::Log10:
    // Any value without a case of its own ends up here and gets log10, so a new Function has to be
    // given its case above.
    default:
      return {base_width::log_run<Function::Log10, T>, avx2_width::log_run<Function::Log10, T>,
              avx512_width::log_run<Function::Log10, T>};
  }
}

// The power is not a Function value, since it alone has an exponent, and so it has its own triple
// and is reached through pow_any and not map_any.
template <class T>
Kernels<T> pow_kernels() noexcept {
  return {base_width::pow_run<T>, avx2_width::pow_run<T>, avx512_width::pow_run<T>};
}

}  // namespace

// Relaxed order is enough because the value guards no other data. A dispatch already under way has
// read its path and finishes with it; since the widths agree bit for bit, a switch between calls
// changes the speed and not the results.
void force_path(Path p) noexcept { forced.store(p, std::memory_order_relaxed); }

// Turns the request into a path this processor can run, and returns Base, Avx2 or Avx512 but not
// Auto. A request that cannot be met is not an error: with Avx512 forced on a processor that has
// only AVX2 and FMA, the case breaks out and the last line returns Avx2.
Path active_path() noexcept {
  const Path want = forced.load(std::memory_order_relaxed);
  const bool avx512 = base::cpu::has_avx512f();
  // AVX2 and FMA are separate processor features, and the AVX2 kernels are compiled to use both,
  // so either one alone is not enough.
  const bool avx2 = base::cpu::has_avx2() && base::cpu::has_fma();
  switch (want) {
    // The base kernels need nothing beyond x86-64 itself, so this request is granted without a
    // test.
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
  // Reached for Auto and for a request the processor cannot meet. The widest path is tried first.
  return avx512 ? Path::Avx512 : avx2 ? Path::Avx2 : Path::Base;
}

namespace {

// Asks for the path once and hands the whole array to one kernel, so the cost of the choice does
// not grow with n and no array is split between widths.
template <class T>
void dispatch(const Kernels<T>& k, const T* in, T e, T* out, std::size_t n) {
  switch (active_path()) {
    case Path::Avx512:
      return k.avx512(in, e, out, n);
    case Path::Avx2:
      return k.avx2(in, e, out, n);
    // Stands for Base, the one other value active_path returns.
    default:
      return k.base(in, e, out, n);
  }
}

// Common body of the two map overloads: kernels chooses by function and element type, dispatch by
// width.
template <class T>
void map_any(Function f, const T* in, T* out, std::size_t n) {
  // These functions have no exponent, so a zero fills the place that the shared kernel signature
  // keeps for one.
  dispatch(kernels<T>(f), in, T(0), out, n);
}

// A zero or non-finite exponent gives exact values (1, 0, infinity or NaN),
// taken from the C library's power on every width; NaN results made
// canonical as in the vector lanes.
template <class T>
void pow_special_exponent(const T* in, T e, T* out, std::size_t n) {
  // A plain scalar loop, the same on each path, so these cases cannot differ between widths. An n
  // of zero writes nothing.
  for (std::size_t i = 0; i < n; ++i) {
    // Widening a float to double is exact, and the results possible here (0, 1, infinity, NaN)
    // survive the way back, so one double call serves both types. The C library gives 1 for any
    // base to the power zero, even NaN, and for 1 to the power NaN; 0.5 to the power infinity
    // gives 0.
    const T r = static_cast<T>(std::pow(static_cast<double>(in[i]), static_cast<double>(e)));
    // A NaN input is added to itself, which makes it quiet and keeps its payload. If only the
    // exponent is NaN, its payload is dropped and the positive quiet NaN is stored. in[i] is last
    // read before out[i] is written, so this loop also works with in == out.
    out[i] = !std::isnan(r) ? r : std::isnan(in[i]) ? in[i] + in[i] : std::numeric_limits<T>::quiet_NaN();
  }
}

// Common body of the two pow overloads. It sorts out the exponent once for the whole array, before
// any kernel is chosen.
template <class T>
void pow_any(const T* in, T e, T* out, std::size_t n) {
  // The comparison also catches -0.0. Such exponents must not reach the formula exp(e * ln x): for
  // x = 0 and e = 0 it would form 0 * -infinity, which is NaN, where the power is 1.
  if (e == T(0) || !std::isfinite(e)) return pow_special_exponent(in, e, out, n);
  // From here on e is finite and not zero, which the vector kernels may rely on; a new caller of
  // pow_kernels has to make the same test first.
  dispatch(pow_kernels<T>(), in, e, out, n);
}

}  // namespace

// The element type of the arrays selects the overload, and with it the instantiation of the whole
// chain down to the kernels; f32 input is not converted to an f64 array on the way.
void map(Function f, const double* in, double* out, std::size_t n) { map_any(f, in, out, n); }
void map(Function f, const float* in, float* out, std::size_t n) { map_any(f, in, out, n); }
// One exponent serves all n elements, which is what lets pow_any test it a single time.
void pow(const double* in, double e, double* out, std::size_t n) { pow_any(in, e, out, n); }
// The exponent is a float here as well, so a value such as 0.1 is rounded to float before the
// power is taken, and the results can differ from those of the double overload by more than the
// final rounding.
void pow(const float* in, float e, float* out, std::size_t n) { pow_any(in, e, out, n); }

}  // namespace voveve_zida::tensor::transcendental
