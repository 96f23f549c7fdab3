#include "voveve_zida/tensor/sort.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include <immintrin.h>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "base/memory.hpp"
#include "voveve_zida/tensor/buffer.hpp"
#include "voveve_zida/tensor/internal/radix_sort.hpp"
#include "voveve_zida/tensor/internal/vector_sort.hpp"

namespace voveve_zida::tensor::sort {
namespace {

// Runs up to this length are sorted by straight insertion on the elements.
constexpr std::size_t kInsertionMax = 20;

// ---- keys (argsort) ----
// Every element maps to an integer key whose integer order is a total order
// agreeing with < on the elements: integers are their own keys, and a float's
// bits with the magnitude bits flipped when the sign is set (NaNs land beyond
// the infinities). Sorting keys never meets an inconsistent comparison.
template <class T>
struct Keys {
  using K = T;  // unsigned and narrow types sort as themselves
  static constexpr K to(T x) noexcept { return x; }
};
template <class F, class K_>
struct FloatKeys {
  using K = K_;
  static constexpr K kMagnitude = std::numeric_limits<K>::max();
  static constexpr K kInfBits = std::bit_cast<K>(std::numeric_limits<F>::infinity());
  static constexpr K kNormalBits = std::bit_cast<K>(std::numeric_limits<F>::min());
  static constexpr K to(F x) noexcept {
    const K bits = std::bit_cast<K>(x);
    return bits ^ ((bits >> (sizeof(K) * 8 - 1)) & kMagnitude);
  }
};
template <>
struct Keys<double> : FloatKeys<double, std::int64_t> {};
template <>
struct Keys<float> : FloatKeys<float, std::int32_t> {};

template <class T>
using KeyOf = typename Keys<T>::K;

// What a float is, read from its bits alone. A thread may run with subnormals
// flushed (FTZ/DAZ, as some libraries set at load): its float comparisons
// then take every subnormal for a zero. A sort moves values and never changes
// one, so every test of what a value is reads the bits, and floats are
// compared as floats only in runs the bits have shown free of subnormals,
// where no mode changes a comparison (sort_floats, needs_bit_comparisons).
template <class E>
KeyOf<E> magnitude_of(E x) noexcept {
  return std::bit_cast<KeyOf<E>>(x) & Keys<E>::kMagnitude;
}
template <class E>
bool is_nan(E x) noexcept {
  return magnitude_of(x) > Keys<E>::kInfBits;
}
template <class E>
bool is_zero(E x) noexcept {
  return magnitude_of(x) == 0;
}

// The key of a number with both zeros as one: a < b exactly when its key is below b's.
template <class E>
KeyOf<E> number_key(E x) noexcept {
  return is_zero(x) ? KeyOf<E>{0} : Keys<E>::to(x);
}

// a < b as a comparison of the numbers: false where either is a NaN.
template <class T>
bool less_than(T a, T b) noexcept {
  if constexpr (std::is_floating_point_v<T>) {
    return !is_nan(a) && !is_nan(b) && number_key(a) < number_key(b);
  } else {
    return a < b;
  }
}

// Whether a[0, n) holds a NaN or a subnormal: without them, the processor's
// own comparisons give less_than in every floating-point mode, and raise no
// flag, for a fraction of its cost.
template <class E>
bool needs_bit_comparisons(const E* a, std::size_t n) noexcept {
  using U = std::make_unsigned_t<KeyOf<E>>;
  constexpr U kBelowNormal = static_cast<U>(Keys<E>::kNormalBits - 1);
  constexpr U kInf = static_cast<U>(Keys<E>::kInfBits);
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    const U m = static_cast<U>(magnitude_of(a[i]));
    any |= (m > kInf) | (m - 1 < kBelowNormal);
  }
  return any;
}

// ---- straight insertion for short runs (stable; nothing moves past a NaN) ----
template <class T, class Less>
void insertion_sort(T* a, std::size_t n, Less less) {
  for (std::size_t i = 1; i < n; ++i) {
    const T item = a[i];
    std::size_t j = i;
    while (j > 0 && less(item, a[j - 1])) {
      a[j] = a[j - 1];
      --j;
    }
    a[j] = item;
  }
}

// ---- value sort ----

// What a pass over a float run finds before it is sorted.
struct Census {
  std::size_t nans = 0;
  std::size_t zeros = 0;    // of either sign
  std::size_t unusual = 0;  // infinities and subnormals
  std::size_t negative_zeros = 0;  // at least 1 and below zeros where a stretch is all zeros (census_of)
  Census& operator+=(const Census& o) noexcept {
    nans += o.nans;
    zeros += o.zeros;
    unusual += o.unusual;
    negative_zeros += o.negative_zeros;
    return *this;
  }
  // Whether the zeros are of both signs: only then does their order, which
  // a stable sort keeps and the vector sort does not, show in the result.
  bool mixed_zeros() const noexcept { return negative_zeros != 0 && negative_zeros != zeros; }
};

template <class E>
[[gnu::always_inline]] inline Census census_of(const E* a, std::size_t n) noexcept {
  using K = KeyOf<E>;
  using Alias [[gnu::may_alias]] = K;
  // Counters as wide as the elements, so that the vectorised loop widens
  // nothing; those of floats summed every 2^16 elements.
  using Count = std::make_unsigned_t<K>;
  constexpr std::size_t kStretch = std::size_t{1} << 16;
  const Alias* k = reinterpret_cast<const Alias*>(a);
  Census c;
  for (std::size_t i0 = 0; i0 < n; i0 += kStretch) {
    const std::size_t i1 = n - i0 < kStretch ? n : i0 + kStretch;
    Count nans = 0, zeros = 0, unusual = 0, negative_zeros = 0;
    for (std::size_t i = i0; i < i1; ++i) {
      const K m = k[i] & Keys<E>::kMagnitude;
      nans += m > Keys<E>::kInfBits;
      zeros += m == 0;
      // subnormal: 1 <= m < the smallest normal, as one unsigned comparison
      unusual += (m == Keys<E>::kInfBits) | (static_cast<Count>(m - 1) < static_cast<Count>(Keys<E>::kNormalBits - 1));
    }
    // The signs of zeros in a second pass, only where there are zeros among
    // other elements: most runs have none, and the pass over a chunk just
    // read finds it in cache. A stretch of nothing but zeros, two or more,
    // is counted as holding both signs (one negative): that costs nothing
    // where the whole run is zeros (it is then in order), and elsewhere only
    // the handling of zeros of both signs, which is right for any signs.
    if (zeros == i1 - i0 && zeros > 1)
      negative_zeros = 1;
    else if (zeros != 0)
      for (std::size_t i = i0; i < i1; ++i) negative_zeros += k[i] == std::numeric_limits<K>::min();
    c += Census{nans, zeros, unusual, negative_zeros};
  }
  return c;
}

// Run scalar, the pass costs half as much as the sort itself: the base build
// does not vectorise it, so the AVX2 form is taken where there is one.
template <class E>
[[gnu::target("avx2")]] Census census_avx2(const E* a, std::size_t n) noexcept {
  return census_of(a, n);
}

template <class E>
[[gnu::target("avx512f,avx512vl")]] Census census_avx512(const E* a, std::size_t n) noexcept {
  return census_of(a, n);
}

template <class E>
Census take_census(const E* a, std::size_t n) noexcept {
  if (base::cpu::has_avx512f()) return census_avx512(a, n);
  if (base::cpu::has_avx2()) return census_avx2(a, n);
  return census_of(a, n);
}

// Whether a[0, n) may hold a NaN, a zero, an infinity or a subnormal: the
// magnitude bits of every other element lie between the smallest normal's and
// the infinity's, so one minimum and one maximum of them answer it. Most runs
// hold none, and then this test is the whole census.
template <class E>
[[gnu::always_inline]] inline bool maybe_special_of(const E* a, std::size_t n) noexcept {
  using K = KeyOf<E>;  // signed, as wide as E
  using Alias [[gnu::may_alias]] = K;
  constexpr K kMagnitude = Keys<E>::kMagnitude;
  constexpr K kInfBits = Keys<E>::kInfBits;
  constexpr K kNormalBits = Keys<E>::kNormalBits;
  const Alias* k = reinterpret_cast<const Alias*>(a);
  K lo = kNormalBits, hi = kNormalBits;
  for (std::size_t i = 0; i < n; ++i) {
    const K m = k[i] & kMagnitude;
    lo = std::min(lo, m);
    hi = std::max(hi, m);
  }
  return lo < kNormalBits || hi >= kInfBits;
}

template <class E>
[[gnu::target("avx2")]] bool maybe_special_avx2(const E* a, std::size_t n) noexcept {
  return maybe_special_of(a, n);
}

template <class E>
[[gnu::target("avx512f,avx512vl")]] bool maybe_special_avx512(const E* a, std::size_t n) noexcept {
  return maybe_special_of(a, n);
}

// The census of a[0, n), after the cheap test (half the cost of the census)
// where it is cheap: everywhere for floats, only with 512-bit vectors for
// doubles, since 64-bit minima and maxima have no AVX2 instruction and the
// test would run slower there than the census itself.
template <class E>
Census census_when_special(const E* a, std::size_t n) noexcept {
  bool special;
  if (base::cpu::has_avx512f()) special = maybe_special_avx512(a, n);
  else if (sizeof(E) == 8) return take_census(a, n);
  else if (base::cpu::has_avx2()) special = maybe_special_avx2(a, n);
  else special = maybe_special_of(a, n);
  return special ? take_census(a, n) : Census{};
}

// What a run holds, without the counts: whether it has NaNs, infinities or
// subnormals, zeros of each sign, and nothing but zeros.
struct Survey {
  bool nans = false, unusual = false, positive_zeros = false, negative_zeros = false, all_zeros = true;
  Survey& operator+=(const Survey& o) noexcept {
    nans |= o.nans;
    unusual |= o.unusual;
    positive_zeros |= o.positive_zeros;
    negative_zeros |= o.negative_zeros;
    all_zeros &= o.all_zeros;
    return *this;
  }
  bool special() const noexcept { return nans || unusual || positive_zeros || negative_zeros; }
};

inline Survey survey_of(const Census& c, std::size_t n) noexcept {
  return {c.nans != 0, c.unusual != 0, c.zeros > c.negative_zeros, c.negative_zeros != 0, c.zeros == n};
}

// The survey from the least and the greatest bits of the run, as unsigned and
// as signed integers, which vectors take in one instruction each where a
// count takes two or three. As unsigned, the positive numbers come first in
// order of magnitude, then the negative ones; as signed, the negative ones
// come first, in order of magnitude from -0.0 (the least integer) up, then
// the positive ones. So the greatest signed is the positive number of the
// largest magnitude (a NaN above the infinity's bits), the greatest unsigned
// the negative one; the least unsigned is +0.0 where there is one, and the
// least signed -0.0. A subnormal is told by the least magnitude of its sign,
// which a zero of that sign hides: a run with zeros may hold subnormals, as
// may one with NaNs hold infinities.
template <class E>
[[gnu::always_inline]] inline Survey survey_of_bits(const E* a, std::size_t n) noexcept {
  using K = KeyOf<E>;
  using U = std::make_unsigned_t<K>;
  using Alias [[gnu::may_alias]] = U;
  constexpr U kSign = ~static_cast<U>(Keys<E>::kMagnitude);
  constexpr U kInf = static_cast<U>(Keys<E>::kInfBits);
  constexpr U kBelowNormal = static_cast<U>(Keys<E>::kNormalBits - 1);
  const Alias* k = reinterpret_cast<const Alias*>(a);
  U least = ~U{0}, greatest = 0;
  K least_signed = std::numeric_limits<K>::max(), greatest_signed = std::numeric_limits<K>::min();
  for (std::size_t i = 0; i < n; ++i) {
    const U bits = k[i];
    least = std::min(least, bits);
    greatest = std::max(greatest, bits);
    least_signed = std::min(least_signed, static_cast<K>(bits));
    greatest_signed = std::max(greatest_signed, static_cast<K>(bits));
  }
  const U least_negative = static_cast<U>(least_signed);  // a negative number's bits where below 0 signed
  Survey out;
  out.nans = greatest_signed > static_cast<K>(kInf) || greatest > (kSign | kInf);
  out.positive_zeros = least == 0;
  out.negative_zeros = least_negative == kSign;
  out.all_zeros = greatest_signed <= 0 && greatest <= kSign;
  const bool infinite = greatest_signed == static_cast<K>(kInf) || greatest == (kSign | kInf);
  const bool positive_subnormal = least < kSign && static_cast<U>(least - 1) < kBelowNormal;
  const bool negative_subnormal = least_signed < 0 && static_cast<U>(least_negative - kSign - 1) < kBelowNormal;
  out.unusual = out.nans || infinite || positive_subnormal || negative_subnormal || out.positive_zeros ||
                out.negative_zeros;
  return out;
}

template <class E>
[[gnu::target("avx2")]] Survey survey_avx2(const E* a, std::size_t n) noexcept {
  return survey_of_bits(a, n);
}

template <class E>
[[gnu::target("avx512f,avx512vl")]] Survey survey_avx512(const E* a, std::size_t n) noexcept {
  return survey_of_bits(a, n);
}

// The survey of a[0, n): by minima and maxima with 512-bit vectors, and with
// 256-bit ones for floats; from the census elsewhere (AVX2 has no 64-bit
// minimum or maximum, and the scalar census costs no more).
template <class E>
Survey take_survey(const E* a, std::size_t n) noexcept {
  if (base::cpu::has_avx512f()) return survey_avx512(a, n);
  if (sizeof(E) == 4 && base::cpu::has_avx2()) return survey_avx2(a, n);
  return survey_of(take_census(a, n), n);
}

// The survey of a[0, n) after census_when_special's cheap test where there
// is one (three minima and maxima against the survey's four): a run without
// special values needs no more.
template <class E>
Survey survey_when_special(const E* a, std::size_t n) noexcept {
  constexpr Survey kOrdinary{false, false, false, false, false};
  if (base::cpu::has_avx512f()) return maybe_special_avx512(a, n) ? survey_avx512(a, n) : kOrdinary;
  if (sizeof(E) == 4 && base::cpu::has_avx2()) return maybe_special_avx2(a, n) ? survey_avx2(a, n) : kOrdinary;
  return survey_of(census_when_special(a, n), n);
}

// Rewrites a NaN-free float run as its integer keys (Keys<E>) in place, or
// the keys back as floats: the map is its own inverse.
template <class E>
void flip_to_keys(E* a, std::size_t n) noexcept {
  using K = KeyOf<E>;
  using Alias [[gnu::may_alias]] = K;
  Alias* k = reinterpret_cast<Alias*>(a);
  for (std::size_t i = 0; i < n; ++i) {
    const K bits = k[i];
    k[i] = bits ^ ((bits >> (sizeof(K) * 8 - 1)) & std::numeric_limits<K>::max());
  }
}

// Elements a pass over a run handles between two questions to the host.
inline constexpr std::size_t kPassRun = std::size_t{1} << 20;

// Where set_aside has put the elements so far: the other elements at
// kept[0, n_kept), the NaNs at nans[0, n_nans), the zeros at zeros[0,
// n_zeros).
struct Aside {
  std::size_t n_kept = 0, n_nans = 0, n_zeros = 0;
};

// Extra slots set_aside may write past the elements it puts in each place.
inline constexpr std::size_t kAsideSlack = 16;

// What set_aside writes (template bits): the other elements, the NaNs, and
// the zeros apart from the other elements (without kZeros they count as
// other elements).
inline constexpr unsigned kKept = 1, kNans = 2, kZeros = 4;

// Moves the NaNs of src[i0, i1) and, with kZeros, its zeros out: the other
// elements to kept[at.n_kept, ...) (kept may be src: each goes no later than
// where it was), the NaNs and the zeros to their buffers, each in input order
// and with its bits, each place written only where kParts names it (all are
// counted). No branch depends on an element, whatever the mix: each element
// is stored at every place written and counted at one.
template <class E, unsigned kParts>
[[gnu::always_inline]] inline void set_aside_of(const E* src, std::size_t i0, std::size_t i1, E* kept, E* nans,
                                                 E* zeros, Aside& at) noexcept {
  using U = std::make_unsigned_t<KeyOf<E>>;
  using Alias [[gnu::may_alias]] = U;
  constexpr U kMagnitude = static_cast<U>(Keys<E>::kMagnitude);
  constexpr U kInf = static_cast<U>(Keys<E>::kInfBits);
  const Alias* from = reinterpret_cast<const Alias*>(src);
  Alias* to = reinterpret_cast<Alias*>(kept);
  Alias* held = reinterpret_cast<Alias*>(nans);
  Alias* zero_at = reinterpret_cast<Alias*>(zeros);
  std::size_t j = at.n_kept, q = at.n_nans, z = at.n_zeros;  // in registers: the stores may alias at
  for (std::size_t i = i0; i < i1; ++i) {
    const U bits = from[i];
    const U m = bits & kMagnitude;
    const bool nan = m > kInf;
    const bool zero = (kParts & kZeros) && m == 0;
    if constexpr ((kParts & kKept) != 0) to[j] = bits;
    j += !(nan | zero);
    if constexpr ((kParts & kNans) != 0) held[q] = bits;
    q += nan;
    if constexpr ((kParts & kZeros) != 0) {
      zero_at[z] = bits;
      z += zero;
    }
  }
  at = {j, q, z};
}

// The same with 512-bit vectors: each vector's kept lanes, NaNs and zeros
// are compressed and stored whole.
template <class E, unsigned kParts>
[[gnu::target("avx512f")]] void set_aside_avx512(const E* src, std::size_t i0, std::size_t i1, E* kept, E* nans,
                                                 E* zeros, Aside& at) noexcept {
  constexpr bool kWide = sizeof(E) == 8;
  constexpr std::size_t L = 64 / sizeof(E);
  const __m512i magnitude = kWide ? _mm512_set1_epi64(Keys<E>::kMagnitude)
                                  : _mm512_set1_epi32(static_cast<std::int32_t>(Keys<E>::kMagnitude));
  const __m512i inf = kWide ? _mm512_set1_epi64(Keys<E>::kInfBits)
                            : _mm512_set1_epi32(static_cast<std::int32_t>(Keys<E>::kInfBits));
  std::size_t i = i0;
  std::size_t j = at.n_kept, q = at.n_nans, z = at.n_zeros;  // in registers: the stores may alias at
  for (; i + L <= i1; i += L) {
    const __m512i v = _mm512_loadu_si512(src + i);
    const __m512i m = _mm512_and_si512(v, magnitude);
    unsigned nan, zero = 0;
    __m512i to, held, zeroed;
    if constexpr (kWide) {
      nan = _mm512_cmpgt_epu64_mask(m, inf);
      if constexpr ((kParts & kZeros) != 0) zero = _mm512_testn_epi64_mask(m, m);
      if constexpr ((kParts & kKept) != 0) to = _mm512_maskz_compress_epi64(__mmask8(~(nan | zero)), v);
      if constexpr ((kParts & kNans) != 0) held = _mm512_maskz_compress_epi64(__mmask8(nan), v);
      if constexpr ((kParts & kZeros) != 0) zeroed = _mm512_maskz_compress_epi64(__mmask8(zero), v);
    } else {
      nan = _mm512_cmpgt_epu32_mask(m, inf);
      if constexpr ((kParts & kZeros) != 0) zero = _mm512_testn_epi32_mask(m, m);
      if constexpr ((kParts & kKept) != 0) to = _mm512_maskz_compress_epi32(__mmask16(~(nan | zero)), v);
      if constexpr ((kParts & kNans) != 0) held = _mm512_maskz_compress_epi32(__mmask16(nan), v);
      if constexpr ((kParts & kZeros) != 0) zeroed = _mm512_maskz_compress_epi32(__mmask16(zero), v);
    }
    const unsigned n_nan = static_cast<unsigned>(std::popcount(nan));
    const unsigned n_zero = static_cast<unsigned>(std::popcount(zero));
    if constexpr ((kParts & kKept) != 0) _mm512_storeu_si512(kept + j, to);
    if constexpr ((kParts & kNans) != 0) _mm512_storeu_si512(nans + q, held);
    if constexpr ((kParts & kZeros) != 0) _mm512_storeu_si512(zeros + z, zeroed);
    j += L - n_nan - n_zero;
    q += n_nan;
    z += n_zero;
  }
  at = {j, q, z};
  set_aside_of<E, kParts>(src, i, i1, kept, nans, zeros, at);
}

// Lane indices of an eight-lane permutation that moves the lanes of a mask
// to the front in order: for 32-bit lanes (row m: the lanes of the mask m),
// or for four 64-bit lanes as pairs of 32-bit ones (the first 16 rows).
template <unsigned kLanes>
struct FrontRows {
  alignas(32) std::int32_t row[1u << kLanes][8]{};
  constexpr FrontRows() {
    constexpr unsigned kPer = 8 / kLanes;  // 32-bit lanes per lane
    for (unsigned m = 0; m < (1u << kLanes); ++m) {
      unsigned k = 0;
      for (unsigned i = 0; i < kLanes; ++i)
        if ((m >> i) & 1)
          for (unsigned h = 0; h < kPer; ++h) row[m][k++] = static_cast<std::int32_t>(kPer * i + h);
    }
  }
};
inline constexpr FrontRows<4> kFront4{};
inline constexpr FrontRows<8> kFront8{};

template <bool kWide>
[[gnu::target("avx2")]] inline __m256i front(unsigned m) noexcept {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(kWide ? kFront4.row[m & 15] : kFront8.row[m & 255]));
}

// set_aside_of with 256-bit vectors, each compression a permutation by a
// row of kFront4 or kFront8.
template <class E, unsigned kParts>
[[gnu::target("avx2")]] void set_aside_avx2(const E* src, std::size_t i0, std::size_t i1, E* kept, E* nans,
                                            E* zeros, Aside& at) noexcept {
  constexpr bool kWide = sizeof(E) == 8;
  constexpr std::size_t L = 32 / sizeof(E);
  constexpr unsigned kAll = (1u << L) - 1;
  const __m256i magnitude = kWide ? _mm256_set1_epi64x(Keys<E>::kMagnitude)
                                  : _mm256_set1_epi32(static_cast<std::int32_t>(Keys<E>::kMagnitude));
  const __m256i inf = kWide ? _mm256_set1_epi64x(Keys<E>::kInfBits)
                            : _mm256_set1_epi32(static_cast<std::int32_t>(Keys<E>::kInfBits));
  std::size_t i = i0;
  std::size_t j = at.n_kept, q = at.n_nans, z = at.n_zeros;  // in registers: the stores may alias at
  for (; i + L <= i1; i += L) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i m = _mm256_and_si256(v, magnitude);
    unsigned nan, zero = 0;
    if constexpr (kWide) {
      nan = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(m, inf))));
      if constexpr ((kParts & kZeros) != 0)
        zero = static_cast<unsigned>(
            _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(m, _mm256_setzero_si256()))));
    } else {
      nan = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(m, inf))));
      if constexpr ((kParts & kZeros) != 0)
        zero = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(m, _mm256_setzero_si256()))));
    }
    const unsigned n_nan = static_cast<unsigned>(std::popcount(nan));
    const unsigned n_zero = static_cast<unsigned>(std::popcount(zero));
    if constexpr ((kParts & kKept) != 0)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(kept + j),
                          _mm256_permutevar8x32_epi32(v, front<kWide>(~(nan | zero) & kAll)));
    if constexpr ((kParts & kNans) != 0)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(nans + q), _mm256_permutevar8x32_epi32(v, front<kWide>(nan)));
    if constexpr ((kParts & kZeros) != 0)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(zeros + z), _mm256_permutevar8x32_epi32(v, front<kWide>(zero)));
    j += L - n_nan - n_zero;
    q += n_nan;
    z += n_zero;
  }
  at = {j, q, z};
  set_aside_of<E, kParts>(src, i, i1, kept, nans, zeros, at);
}

// set_aside_of by the widest vectors there are: every place must have
// kAsideSlack slots beyond the elements it receives, unless kept is src.
template <class E, unsigned kParts>
void set_aside_run(const E* src, std::size_t i0, std::size_t i1, E* kept, E* nans, E* zeros, Aside& at) {
  if (base::cpu::has_avx512f()) set_aside_avx512<E, kParts>(src, i0, i1, kept, nans, zeros, at);
  else if (base::cpu::has_avx2()) set_aside_avx2<E, kParts>(src, i0, i1, kept, nans, zeros, at);
  else set_aside_of<E, kParts>(src, i0, i1, kept, nans, zeros, at);
}

// The NaNs and, with kZeros, the zeros of a[0, n) set aside, the other
// elements moved to the front (set_aside_run over the run).
template <class E, unsigned kParts>
Aside set_aside(E* a, std::size_t n, E* nans, E* zeros) {
  Aside at;
  base::in_runs(n, kPassRun, [&](std::size_t i0, std::size_t i1) {
    set_aside_run<E, kKept | kNans | kParts>(a, i0, i1, a, nans, zeros, at);
  });
  return at;
}

// Puts the zeros and the NaNs set aside back into a sorted run a[0, m) of
// other elements: the zeros between the negative and the positive numbers,
// the NaNs after everything. a has room for all of them.
template <class E>
void put_back(E* a, const Aside& at, const E* nans, const E* zeros) {
  using U = std::make_unsigned_t<KeyOf<E>>;
  const std::size_t m = at.n_kept;
  if (at.n_zeros == 0) {
    base::in_runs(at.n_nans, kPassRun,
                  [&](std::size_t i0, std::size_t i1) { std::copy(nans + i0, nans + i1, a + m + i0); });
    return;
  }
  // The negative numbers come first, their sign bit set.
  E* const positive = std::partition_point(a, a + m, [](E x) { return std::bit_cast<U>(x) >> (sizeof(U) * 8 - 1); });
  const std::size_t p = static_cast<std::size_t>(positive - a);
  // The positive numbers move up by the number of zeros, from the end down.
  for (std::size_t end = m; end > p;) {
    base::check_cancel();
    const std::size_t start = end - p > kPassRun ? end - kPassRun : p;
    std::copy_backward(a + start, a + end, a + end + at.n_zeros);
    end = start;
  }
  base::in_runs(at.n_zeros, kPassRun,
                [&](std::size_t i0, std::size_t i1) { std::copy(zeros + i0, zeros + i1, a + p + i0); });
  base::in_runs(at.n_nans, kPassRun,
                [&](std::size_t i0, std::size_t i1) { std::copy(nans + i0, nans + i1, a + m + at.n_zeros + i0); });
}

// Whether this thread's float comparisons see subnormals as the numbers they
// are: they do unless denormals-are-zero (MXCSR's DAZ bit) is set. Flush to
// zero alone changes results of arithmetic, never a comparison, a minimum or
// a maximum, which return one of their operands as it is.
inline bool compares_subnormals() noexcept { return (_mm_getcsr() & 0x40u) == 0; }

// Sorts a run ascending into the order a stable sort gives: NaNs last in
// input order, and -0.0 and +0.0 (equal keys) in their input order. Equal
// elements are otherwise the same bits, so the vector sort, which keeps no
// order among equals, needs only the zeros kept in their order, and that only
// where they are of both signs: then they and the NaNs are set aside, the
// other elements sorted, and both put back; zeros of one sign are the same
// bits, one key among the others. A run of nothing but zeros and NaNs is in
// order once the NaNs are last.
//
// Runs with infinities or subnormals are sorted as their integer keys where
// the thread takes subnormals for zeros (DAZ). The others go to the vector
// sort as floats: their comparisons, minima and maxima come out the same in
// every other floating-point mode (flushing results to zero touches
// arithmetic alone, and rounding and exceptions play no part: a subnormal
// compared only sets the sticky denormal-operand flag), so no mode can
// change their result either.
template <class E>
void sort_floats(E* a, std::size_t n, const Census& c) {
  using K = KeyOf<E>;
  using Alias [[gnu::may_alias]] = K;
  if (c.zeros == n) return;  // nothing but zeros, in their order
  const bool zeros_aside = c.mixed_zeros();
  const bool aside = c.nans != 0 || zeros_aside;
  std::unique_ptr<E[]> nans, zeros;  // left unwritten until set_aside fills them
  Aside at{n, 0, 0};
  if (aside) {
    const std::size_t n_zeros = zeros_aside ? c.zeros : 0;
    base::require_elements(c.nans + n_zeros + 2 * kAsideSlack, sizeof(E));
    nans = std::make_unique_for_overwrite<E[]>(c.nans + kAsideSlack);
    if (zeros_aside) {
      zeros = std::make_unique_for_overwrite<E[]>(n_zeros + kAsideSlack);
      at = set_aside<E, kZeros>(a, n, nans.get(), zeros.get());
    } else {
      at = set_aside<E, 0>(a, n, nans.get(), nullptr);
    }
  }
  const std::size_t m = at.n_kept;
  if (c.unusual == 0 || compares_subnormals()) {
    vector_sort::sort(a, m);
  } else {
    flip_to_keys(a, m);
    vector_sort::sort(reinterpret_cast<Alias*>(a), m);
    flip_to_keys(a, m);
  }
  if (aside) put_back(a, at, nans.get(), zeros.get());
}

// Puts the zeros of src[0, n) into the sorted run a[0, m) of its elements
// other than NaNs, each with its sign and in input order: the vector sort may
// have given any zero either sign, but the zeros are one stretch of a,
// between the negative and the positive numbers. Each chunk's zeros are
// gathered from src by vector compression and copied to their place.
template <class E>
void restore_zeros(E* a, std::size_t m, const E* src, std::size_t n) {
  using U = std::make_unsigned_t<KeyOf<E>>;
  constexpr U kSign = ~static_cast<U>(Keys<E>::kMagnitude);
  // Negative numbers other than -0.0 have bits above the sign bit alone.
  E* const first = std::partition_point(a, a + m, [](E x) { return std::bit_cast<U>(x) > kSign; });
  E* const last = std::partition_point(first, a + m, [](E x) { return is_zero(x); });
  const std::size_t room = static_cast<std::size_t>(last - first);
  alignas(64) E held[buffer::kChunk + kAsideSlack];
  std::size_t placed = 0;
  for (std::size_t i = 0; i < n && placed < room; i += buffer::kChunk) {
    if (i % kPassRun == 0) base::check_cancel();
    Aside at;
    set_aside_run<E, kZeros>(src, i, std::min(n, i + buffer::kChunk), nullptr, nullptr, held, at);
    const std::size_t take = std::min(at.n_zeros, room - placed);
    std::copy(held, held + take, first + placed);
    placed += take;
  }
}

// Sorts a[0, m), a copy of src[0, n) without its NaNs, given the survey of
// its elements, into the order a stable sort gives: as sort_floats does,
// except that the zeros are sorted as one key among the others and, where
// they are of both signs, put back in input order from src afterwards.
template <class E>
void sort_copy(E* a, std::size_t m, const Survey& s, const E* src, std::size_t n) {
  using Alias [[gnu::may_alias]] = KeyOf<E>;
  if (s.all_zeros) return;  // nothing but zeros, in their order
  if (!s.unusual || compares_subnormals()) {
    vector_sort::sort(a, m);
  } else {
    flip_to_keys(a, m);
    vector_sort::sort(reinterpret_cast<Alias*>(a), m);
    flip_to_keys(a, m);
  }
  if (s.positive_zeros && s.negative_zeros) restore_zeros(a, m, src, n);
}

template <class E>
void sort_elements(E* a, std::size_t n) {
  if constexpr (std::is_floating_point_v<E>) {
    sort_floats(a, n, census_when_special(a, n));
  } else if constexpr (std::is_same_v<E, std::int64_t> || std::is_same_v<E, std::int32_t>) {
    vector_sort::sort(a, n);
  } else {
    std::sort(a, a + n);
  }
}

// ---- stable LSD radix sort of (key, position) pairs, for argsort ----

template <class K>
struct Item {
  K key;
  std::uint64_t pos;
};

// Runs f(i0, i1) over [0, n) in ranges of 2^18 items (a few milliseconds
// of scattering), asking the host between them: the passes over a long run
// take a good part of a second each.
template <class F>
void in_ranges(std::size_t n, F&& f) {
  constexpr std::size_t kRange = std::size_t{1} << 18;
  for (std::size_t i0 = 0; i0 < n; i0 += kRange) {
    base::check_cancel();
    f(i0, std::min(n, i0 + kRange));
  }
}

// A vector of n value-initialised elements, written in ranges with the host
// asked between them: the first writing of a buffer of gigabytes (its page
// faults included) takes a good part of a second.
template <class T>
std::vector<T> sized(std::size_t n) {
  std::vector<T> out = buffer::reserved<T>(n);
  in_ranges(n, [&](std::size_t, std::size_t i1) { out.resize(i1); });
  return out;
}

// Sorts items by key, keeping the positions of equal keys in their order;
// writes the positions in sorted order to out.
template <class K>
void radix_argsort(std::vector<Item<K>>& items, std::uint64_t* out) {
  using U = std::make_unsigned_t<K>;
  // Signed keys order as unsigned ones once their sign bit is flipped.
  constexpr U kFlip = std::is_signed_v<K> ? U{1} << (sizeof(K) * 8 - 1) : U{0};
  const std::size_t n = items.size();
  std::vector<Item<K>> other = sized<Item<K>>(n);
  radix::sort(items.data(), other.data(), n, [](const Item<K>& x) { return static_cast<U>(x.key) ^ kFlip; },
              [out](Item<K>*, std::size_t i, const Item<K>& x) { out[i] = x.pos; });
}

// Below this many items the counting passes cost more than a comparison sort.
constexpr std::size_t kRadixMin = 4096;

template <class T>
constexpr bool kPackable = sizeof(KeyOf<T>) == 4 && std::is_signed_v<KeyOf<T>>;

// Positions that sort data[0..n) ascending. Equal keys keep their positions in
// increasing order, -0.0 and +0.0 count as equal keys, and NaNs come last.
template <class T>
void argsort_positions(const T* data, std::size_t n, std::uint64_t* out) {
  using K = KeyOf<T>;
  auto key = [](T x) {
    if constexpr (std::is_floating_point_v<T>) {
      // Every NaN, whatever its sign and payload, after everything else and
      // in input order, as sort puts them: the largest key is a NaN's bits,
      // so no number has it.
      if (is_nan(x)) return std::numeric_limits<K>::max();
      return number_key(x);  // -0.0 == 0.0: one key for both
    } else {
      return Keys<T>::to(x);
    }
  };
  if constexpr (kPackable<T>) {
    if (n <= (std::size_t{1} << 32)) {
      // A 32-bit key and a 32-bit position packed into one 64-bit key: a
      // plain sort of those is the stable sort of the keys.
      std::vector<std::int64_t> packed =
          buffer::filled<std::int64_t>(n, [&](std::size_t off, std::int64_t* dst, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i) {
              const std::uint64_t hi = static_cast<std::uint32_t>(key(data[off + i])) ^ 0x80000000u;
              dst[i] = static_cast<std::int64_t>(((hi << 32) | (off + i)) ^ (std::uint64_t{1} << 63));
            }
          });
      sort_elements(packed.data(), n);
      in_ranges(n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) out[i] = static_cast<std::uint64_t>(packed[i]) & 0xffffffffu;
      });
      return;
    }
  }
  std::vector<Item<K>> items = buffer::reserved<Item<K>>(n);
  in_ranges(n, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) items.push_back(Item<K>{key(data[i]), i});
  });
  if (n >= kRadixMin) {
    radix_argsort(items, out);
    return;
  }
  std::sort(items.begin(), items.end(), [](const Item<K>& a, const Item<K>& b) {
    return a.key < b.key || (a.key == b.key && a.pos < b.pos);
  });
  for (std::size_t i = 0; i < n; ++i) out[i] = items[i].pos;
}

template <class T>
void sort_run_with(T* data, std::size_t n) {
  if (n < 2) return;
  if (n <= kInsertionMax) {
    if constexpr (std::is_floating_point_v<T>) {
      if (needs_bit_comparisons(data, n)) {
        insertion_sort(data, n, [](T x, T y) { return less_than(x, y); });
        return;
      }
    }
    insertion_sort(data, n, [](T x, T y) { return x < y; });
    return;
  }
  sort_elements(data, n);
}

}  // namespace

template <Scalar T>
void sort_run(std::span<T> run) {
  sort_run_with(run.data(), run.size());
}

}  // namespace voveve_zida::tensor::sort

namespace voveve_zida::tensor {

// Elements copied between two questions to the host (a multiple of the chunk).
constexpr std::size_t kCopyCheck = std::size_t{1} << 20;
static_assert(kCopyCheck % buffer::kChunk == 0);

template <Scalar T>
Tensor<T> Tensor<T>::sort() const {
  const std::size_t n = data_.size();
  if constexpr (std::is_floating_point_v<T>) {
    if (n > sort::kInsertionMax) {
      // The survey reads each chunk before it is copied, saving a pass over
      // the whole run; a chunk with NaNs is copied without them, and once
      // the others are sorted its NaNs are taken from it again and put at
      // the end (no buffer of NaNs, no pass over them in between), and
      // zeros of both signs are taken from the input again likewise.
      std::vector<T> out = buffer::reserved<T>(n);
      std::vector<std::size_t> with_nans;  // the chunks that have NaNs
      alignas(64) T kept[buffer::kChunk + sort::kAsideSlack];
      alignas(64) T held[buffer::kChunk + sort::kAsideSlack];
      sort::Survey whole;
      bool special = false;
      for (std::size_t i = 0; i < n; i += buffer::kChunk) {
        if (i % kCopyCheck == 0) base::check_cancel();
        const std::size_t count = std::min(buffer::kChunk, n - i);
        const T* chunk = data_.data() + i;
        // A chunk after one with special values likely has some too: its
        // survey is taken at once, and after one with NaNs, once it is
        // copied without its NaNs.
        sort::Survey here;
        const bool after_nans = !with_nans.empty() && with_nans.back() + buffer::kChunk == i;
        if (!after_nans) {
          here = special ? sort::take_survey(chunk, count) : sort::survey_when_special(chunk, count);
          if (!here.nans) out.insert(out.end(), chunk, chunk + count);
        }
        if (after_nans || here.nans) {
          // The other elements are surveyed once copied out, where they are
          // still in cache.
          sort::Aside at;
          sort::set_aside_run<T, sort::kKept>(chunk, 0, count, kept, nullptr, nullptr, at);
          here = sort::take_survey(kept, at.n_kept);
          here.nans = at.n_nans != 0;
          out.insert(out.end(), kept, kept + at.n_kept);
        }
        special = here.special();
        if (here.nans) {
          if (with_nans.capacity() == 0) with_nans = buffer::reserved<std::size_t>((n - i) / buffer::kChunk + 1);
          with_nans.push_back(i);
        }
        whole += here;
      }
      sort::sort_copy(out.data(), out.size(), whole, data_.data(), n);
      for (std::size_t k = 0; k < with_nans.size(); ++k) {
        if (k % (kCopyCheck / buffer::kChunk) == 0) base::check_cancel();
        const std::size_t i = with_nans[k];
        sort::Aside at;
        sort::set_aside_run<T, sort::kNans>(data_.data() + i, 0, std::min(buffer::kChunk, n - i), nullptr, held,
                                            nullptr, at);
        out.insert(out.end(), held, held + at.n_nans);
      }
      return from_vec_or_fault(std::move(out), Shape{n});
    }
  }
  std::vector<T> out = buffer::copied<T>(data_);
  sort::sort_run_with(out.data(), n);
  return from_vec_or_fault(std::move(out), Shape{n});
}

template <Scalar T>
Tensor<std::size_t> Tensor<T>::argsort() const {
  const std::size_t n = data_.size();
  std::vector<std::size_t> pos;
  if (n <= sort::kInsertionMax) {
    pos = buffer::reserved<std::size_t>(n);
    for (std::size_t i = 0; i < n; ++i) pos.push_back(i);
    const T* d = data_.data();
    sort::insertion_sort(pos.data(), n, [d](std::size_t i, std::size_t j) { return sort::less_than(d[i], d[j]); });
  } else {
    pos = sort::sized<std::size_t>(n);
    static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
    std::vector<std::uint64_t> tmp;
    if constexpr (std::is_same_v<std::size_t, std::uint64_t>) {
      sort::argsort_positions(data_.data(), n, pos.data());
    } else {
      tmp = sort::sized<std::uint64_t>(n);
      sort::argsort_positions(data_.data(), n, tmp.data());
      std::copy(tmp.begin(), tmp.end(), pos.begin());
    }
  }
  return Tensor<std::size_t>::from_vec_or_fault(std::move(pos), Shape{n});
}

template <Scalar T>
Tensor<T> Tensor<T>::sort_axis(std::size_t axis) const {
  const std::size_t nd = shape_.size();
  if (axis >= nd) throw CoreError::axis_out_of_bounds(axis, nd);
  std::vector<T> out = buffer::copied<T>(data_);
  const std::size_t m = shape_[axis];
  std::size_t outer = 1, inner = 1;
  for (std::size_t k = 0; k < axis; ++k) outer *= shape_[k];
  for (std::size_t k = axis + 1; k < nd; ++k) inner *= shape_[k];
  if (outer != 0 && inner != 0 && m > 1) {
    if (inner == 1) {
      // Lanes along the last axis are contiguous: sorted where they lie.
      base::CancelCounter cancel(std::uint64_t{1} << 20);
      for (std::size_t o = 0; o < outer; ++o) {
        cancel.add(m);
        sort::sort_run_with(out.data() + o * m, m);
      }
    } else {
      std::vector<T> lane(m);
      base::CancelCounter cancel(std::uint64_t{1} << 20);
      for (std::size_t o = 0; o < outer; ++o) {
        for (std::size_t i = 0; i < inner; ++i) {
          cancel.add(m);
          T* base = out.data() + o * m * inner + i;
          for (std::size_t k = 0; k < m; ++k) lane[k] = base[k * inner];
          sort::sort_run_with(lane.data(), m);
          for (std::size_t k = 0; k < m; ++k) base[k * inner] = lane[k];
        }
      }
    }
  }
  return from_vec_or_fault(std::move(out), shape_);
}

#define VOVEVE_ZIDA_INSTANTIATE_SORT(T)                         \
  template void sort::sort_run<T>(std::span<T>);                \
  template Tensor<T> Tensor<T>::sort() const;                   \
  template Tensor<std::size_t> Tensor<T>::argsort() const;      \
  template Tensor<T> Tensor<T>::sort_axis(std::size_t) const;
VOVEVE_ZIDA_FOR_EACH_SCALAR(VOVEVE_ZIDA_INSTANTIATE_SORT)

}  // namespace voveve_zida::tensor
