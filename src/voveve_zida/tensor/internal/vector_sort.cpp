#include "voveve_zida/tensor/internal/vector_sort.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include <immintrin.h>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "voveve_zida/tensor/buffer.hpp"
#include "voveve_zida/tensor/internal/radix_sort.hpp"
#include "voveve_zida/tensor/sort.hpp"

namespace voveve_zida::tensor::vector_sort {
namespace {

// ---- radix sort of the values ----

template <class T>
using UnsignedOf = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;

// An unsigned key per element whose order is that of the elements: integers
// with the sign bit flipped; floats with every bit flipped when negative, the
// sign bit alone otherwise (-0.0 lands just below +0.0).
template <class T>
UnsignedOf<T> key_of(T x) noexcept {
  using U = UnsignedOf<T>;
  constexpr U kSign = U{1} << (sizeof(U) * 8 - 1);
  const U bits = std::bit_cast<U>(x);
  if constexpr (std::is_floating_point_v<T>) {
    return bits ^ ((U{0} - (bits >> (sizeof(U) * 8 - 1))) | kSign);
  } else {
    return bits ^ kSign;
  }
}

template <class T>
void radix_sort(T* a, std::size_t n) {
  if (n < 2) return;
  std::vector<T> scratch = buffer::reserved<T>(n);
  scratch.resize(n);
  T* sorted = radix::sort(a, scratch.data(), n, [](T x) { return key_of(x); },
                          [](T* dst, std::size_t i, T x) { dst[i] = x; });
  if (sorted != a) std::copy(sorted, sorted + n, a);
}

// ---- vector quicksort ----

// Pivot samples. Each pivot is taken from a sample with one key from each of
// `count` stretches of the run, at a place in its stretch drawn afresh for
// every pivot. With places fixed, an input can be built against them: the
// least keys put at every place sampled make each step split off a few keys
// only. The sorted result does not depend on the pivots, so the draws change
// no bit of it.
struct Draws {
  std::uint64_t state;
  std::uint64_t next() noexcept {  // splitmix64
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
};

// Seeded from the clock and the run's address: no input can know them.
inline Draws fresh_draws(const void* run) noexcept {
  return Draws{__rdtsc() ^ reinterpret_cast<std::uintptr_t>(run)};
}

// The places of a sample: one in each of kCount equal stretches of the run,
// at a place in it given by 21 bits of a draw.
template <std::size_t kCount>
void sample_positions(std::size_t n, Draws& draws, std::size_t* at) noexcept {
  const std::size_t stretch = n / kCount;
  for (std::size_t i = 0; i < kCount; i += 3) {
    std::uint64_t bits = draws.next();
    for (std::size_t j = i; j < i + 3 && j < kCount; ++j, bits >>= 21)
      at[j] = j * stretch + (((bits & 0x1fffff) * stretch) >> 21);
  }
}

std::atomic<tensor::sort::PivotHook> pivot_hook{nullptr};

template <class T>
void offer_sample(T* a, std::size_t n, const std::size_t* at, std::size_t count) {
  if constexpr (std::is_same_v<T, double>) {
    if (const tensor::sort::PivotHook hook = pivot_hook.load(std::memory_order_relaxed)) hook(a, n, at, count);
  }
}

// Keys that the partitions and the read passes over runs of doubles went
// over while a hook was set: tests count the work a sort does.
std::atomic<std::uint64_t> keys_passed{0};

template <class T>
void count_passed(std::size_t n) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    if (pivot_hook.load(std::memory_order_relaxed)) keys_passed.fetch_add(n, std::memory_order_relaxed);
  }
}

// Steps in a row that leave more than 7/8 of a run on one side before the
// radix sort takes the run over. Random input meets three in a row about
// once in 10^6 steps on runs of under 2^13 keys (a median of three medians
// of three), and practically never on longer ones.
inline constexpr int kPoorInARow = 3;

// The mask of the first k lanes (k up to 16), from a table: a shift by a
// variable count takes three operations where BMI2 is not assumed.
inline constexpr std::array<unsigned, 17> kFirstLanes = [] {
  std::array<unsigned, 17> m{};
  for (unsigned k = 0; k < 17; ++k) m[k] = (1u << k) - 1u;
  return m;
}();
inline unsigned first_lanes(std::size_t k) { return kFirstLanes[k]; }

// The permutation taking lane i to lane i ^ j (or, with j = 0, to the mirror
// lane L - 1 - i), as the index vector of a permutexvar.
template <unsigned L>
struct Indices {
  alignas(64) std::int64_t q[8]{};
  alignas(64) std::int32_t d[16]{};
  constexpr explicit Indices(unsigned j) {
    for (unsigned i = 0; i < L; ++i) {
      const unsigned to = j == 0 ? L - 1 - i : i ^ j;
      if constexpr (L == 8) q[i] = to;
      else d[i] = static_cast<std::int32_t>(to);
    }
  }
};

template <unsigned L, unsigned J>
inline constexpr Indices<L> kIndices{J};

// The lanes that take the larger of each pair in the stage (K, J) of a bitonic
// sort of one vector: lanes i and i ^ J are compared; blocks of K lanes
// alternate ascending (i & K == 0) and descending; the lower lane of a pair
// takes the smaller key in an ascending block. K = L is the final, ascending
// merge.
template <unsigned L>
constexpr unsigned max_lanes(unsigned k, unsigned j) {
  unsigned m = 0;
  for (unsigned i = 0; i < L; ++i) {
    const bool lower = (i & j) == 0;
    const bool ascending = (i & k) == 0;
    if (lower != ascending) m |= 1u << i;
  }
  return m;
}

// The comparators of Batcher's odd-even merge sort on N wires (N a power of
// two): wire lo[i] takes the smaller key of the pair, hi[i] the larger.
template <unsigned N>
struct OddEvenSort {
  template <class F>
  static constexpr void each(F f) {
    for (unsigned p = 1; p < N; p *= 2)
      for (unsigned k = p; k >= 1; k /= 2)
        for (unsigned j = k % p; j + k < N; j += 2 * k)
          for (unsigned i = 0; i < k && i + j + k < N; ++i)
            if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) f(i + j, i + j + k);
  }
  static constexpr unsigned count() {
    unsigned c = 0;
    each([&c](unsigned, unsigned) { ++c; });
    return c;
  }
  unsigned lo[count()]{}, hi[count()]{};
  constexpr OddEvenSort() {
    unsigned c = 0;
    each([&](unsigned a, unsigned b) {
      lo[c] = a;
      hi[c++] = b;
    });
  }
};
template <unsigned N>
inline constexpr OddEvenSort<N> kOddEvenSort{};
static_assert(OddEvenSort<8>::count() == 19 && OddEvenSort<16>::count() == 63);

// The index vectors of one step of a transposition of L vectors of L lanes,
// for a two-source permutation of vectors x and y (source y: index bit L):
// with d = 2^B, x takes x's lanes with bit B clear and y's lanes d below
// them; y takes x's lanes d above those and y's own.
template <unsigned L, unsigned B>
struct TransposeIndices {
  using Index = std::conditional_t<L == 8, std::int64_t, std::int32_t>;
  alignas(64) Index x[L]{}, y[L]{};
  constexpr TransposeIndices() {
    constexpr unsigned d = 1u << B;
    for (unsigned c = 0; c < L; ++c) {
      const bool up = (c & d) != 0;
      x[c] = static_cast<Index>(up ? (c - d) | L : c);
      y[c] = static_cast<Index>(up ? c | L : c + d);
    }
  }
};
template <unsigned L, unsigned B>
inline constexpr TransposeIndices<L, B> kTranspose{};

// The in-vector stages of a bitonic merge (lanes i and i + J compared, the
// smaller key to the lower lane, for J = L / 2, ..., 1) on two vectors x and
// y at once. Each stage gathers the lower keys of its L pairs into one
// vector and the upper keys into another (two-source permutations of the
// previous stage's minima and maxima), so that one minimum and one maximum
// serve both vectors; the last step puts x and y back in lane order. That
// takes two permutations and two comparisons per stage for the pair, where
// one vector alone takes a permutation and two comparisons.
template <unsigned L>
struct PairMerge {
  using Index = std::conditional_t<L == 8, std::int64_t, std::int32_t>;
  static constexpr unsigned kStages = std::bit_width(L) - 1;
  // Per stage, the index vectors of the lower and the upper keys; then those
  // that give x and y back (source y, or the maxima: index bit L).
  alignas(64) Index index[kStages + 1][2][L]{};
  constexpr PairMerge() {
    // Where each key of x (e < L) and y (e >= L) is: register (0 or 1) * L + lane.
    unsigned at[2 * L]{};
    for (unsigned e = 0; e < 2 * L; ++e) at[e] = e;
    unsigned stage = 0;
    for (unsigned j = L / 2; j >= 1; j /= 2, ++stage) {
      unsigned now[2 * L]{};
      unsigned k = 0;
      for (unsigned v = 0; v < 2; ++v)
        for (unsigned i = 0; i < L; ++i) {
          if (i & j) continue;
          index[stage][0][k] = static_cast<Index>(at[v * L + i]);
          index[stage][1][k] = static_cast<Index>(at[v * L + i + j]);
          now[v * L + i] = k;          // the minimum, in the first result
          now[v * L + i + j] = L + k;  // the maximum, in the second
          ++k;
        }
      for (unsigned e = 0; e < 2 * L; ++e) at[e] = now[e];
    }
    for (unsigned v = 0; v < 2; ++v)
      for (unsigned i = 0; i < L; ++i) index[kStages][v][i] = static_cast<Index>(at[v * L + i]);
  }
};
template <unsigned L>
inline constexpr PairMerge<L> kPairMerge{};

// Lane indices that split a vector by a mask: row m lists the lanes of the
// mask m in order, then the other lanes in order (as 32-bit lanes for 256-bit
// vectors: a 64-bit lane i is the pair 2 i, 2 i + 1; as 64-bit lanes for
// 512-bit vectors of eight).
template <unsigned L, class I, unsigned kWidth>
struct SplitRows {
  alignas(64) I row[1u << L][kWidth]{};
  constexpr SplitRows() {
    for (unsigned m = 0; m < (1u << L); ++m) {
      unsigned k = 0;
      for (unsigned pass = 0; pass < 2; ++pass) {
        for (unsigned i = 0; i < L; ++i) {
          if (((m >> i) & 1) == pass) continue;
          if constexpr (kWidth == 2 * L) {
            row[m][k++] = static_cast<I>(2 * i);
            row[m][k++] = static_cast<I>(2 * i + 1);
          } else {
            row[m][k++] = static_cast<I>(i);
          }
        }
      }
    }
  }
};
inline constexpr SplitRows<4, std::int32_t, 8> kCompress4{};
inline constexpr SplitRows<8, std::int32_t, 8> kCompress8{};
inline constexpr SplitRows<8, std::int64_t, 8> kSplit8{};

// ---- 512-bit vectors ----

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace avx512 {

template <unsigned L, unsigned J>
__m512i index_vector() {
  if constexpr (L == 8) return _mm512_load_si512(kIndices<L, J>.q);
  else return _mm512_load_si512(kIndices<L, J>.d);
}


template <class T>
struct Lanes;

template <>
struct Lanes<double> {
  using V = __m512d;
  static constexpr unsigned kLanes = 8;
  static V load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
  static V load_first(const double* p, unsigned m, V fill) { return _mm512_mask_loadu_pd(fill, __mmask8(m), p); }
  static void store_first(double* p, unsigned m, V v) { _mm512_mask_storeu_pd(p, __mmask8(m), v); }
  static V all(double x) { return _mm512_set1_pd(x); }
  static V min(V a, V b) { return _mm512_min_pd(a, b); }
  static V max(V a, V b) { return _mm512_max_pd(a, b); }
  // The larger (smaller) of acc and v in the lanes of m; acc elsewhere.
  static V max_where(V acc, unsigned m, V v) { return _mm512_mask_max_pd(acc, __mmask8(m), acc, v); }
  static V min_where(V acc, unsigned m, V v) { return _mm512_mask_min_pd(acc, __mmask8(m), acc, v); }
  static unsigned less(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
  static unsigned not_greater(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
  template <unsigned M>
  static V min_max(V a, V b) { return _mm512_mask_max_pd(_mm512_min_pd(a, b), __mmask8(M), a, b); }
  template <unsigned J>
  static V swap(V v) {
    if constexpr (J == 1) return _mm512_permute_pd(v, 0x55);
    else if constexpr (J == 2) return _mm512_permutex_pd(v, _MM_SHUFFLE(1, 0, 3, 2));
    else if constexpr (J == 4) return _mm512_shuffle_f64x2(v, v, _MM_SHUFFLE(1, 0, 3, 2));
    else return _mm512_permutexvar_pd(index_vector<kLanes, J>(), v);
  }
  static V compress(unsigned m, V v) { return _mm512_maskz_compress_pd(__mmask8(m), v); }
  static constexpr bool kSplits = true;
  static V split(unsigned m, V v) { return _mm512_permutexvar_pd(_mm512_load_si512(kSplit8.row[m & 255]), v); }
  // Lanes of x and y by a two-source index vector (index bit L: from y).
  static V pick(V x, const void* index, V y) { return _mm512_permutex2var_pd(x, _mm512_load_si512(index), y); }
  static constexpr bool kTransposes = true;
  static constexpr double kTop = std::numeric_limits<double>::infinity();
};

template <>
struct Lanes<float> {
  using V = __m512;
  static constexpr unsigned kLanes = 16;
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static V load_first(const float* p, unsigned m, V fill) { return _mm512_mask_loadu_ps(fill, __mmask16(m), p); }
  static void store_first(float* p, unsigned m, V v) { _mm512_mask_storeu_ps(p, __mmask16(m), v); }
  static V all(float x) { return _mm512_set1_ps(x); }
  static V min(V a, V b) { return _mm512_min_ps(a, b); }
  static V max(V a, V b) { return _mm512_max_ps(a, b); }
  static V max_where(V acc, unsigned m, V v) { return _mm512_mask_max_ps(acc, __mmask16(m), acc, v); }
  static V min_where(V acc, unsigned m, V v) { return _mm512_mask_min_ps(acc, __mmask16(m), acc, v); }
  static unsigned less(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  static unsigned not_greater(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
  template <unsigned M>
  static V min_max(V a, V b) { return _mm512_mask_max_ps(_mm512_min_ps(a, b), __mmask16(M), a, b); }
  template <unsigned J>
  static V swap(V v) {
    if constexpr (J == 1) return _mm512_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1));
    else if constexpr (J == 2) return _mm512_permute_ps(v, _MM_SHUFFLE(1, 0, 3, 2));
    else if constexpr (J == 4) return _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(2, 3, 0, 1));
    else if constexpr (J == 8) return _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(1, 0, 3, 2));
    else return _mm512_permutexvar_ps(index_vector<kLanes, J>(), v);
  }
  static V compress(unsigned m, V v) { return _mm512_maskz_compress_ps(__mmask16(m), v); }
  static constexpr bool kSplits = false;  // a table of 2^16 rows would not stay in cache
  // Lanes of x and y by a two-source index vector (index bit L: from y).
  static V pick(V x, const void* index, V y) { return _mm512_permutex2var_ps(x, _mm512_load_si512(index), y); }
  static constexpr bool kTransposes = true;
  static constexpr float kTop = std::numeric_limits<float>::infinity();
};

template <>
struct Lanes<std::int64_t> {
  using V = __m512i;
  static constexpr unsigned kLanes = 8;
  static V load(const std::int64_t* p) { return _mm512_loadu_si512(p); }
  static void store(std::int64_t* p, V v) { _mm512_storeu_si512(p, v); }
  static V load_first(const std::int64_t* p, unsigned m, V fill) {
    return _mm512_mask_loadu_epi64(fill, __mmask8(m), p);
  }
  static void store_first(std::int64_t* p, unsigned m, V v) { _mm512_mask_storeu_epi64(p, __mmask8(m), v); }
  static V all(std::int64_t x) { return _mm512_set1_epi64(x); }
  static V min(V a, V b) { return _mm512_min_epi64(a, b); }
  static V max(V a, V b) { return _mm512_max_epi64(a, b); }
  static V max_where(V acc, unsigned m, V v) { return _mm512_mask_max_epi64(acc, __mmask8(m), acc, v); }
  static V min_where(V acc, unsigned m, V v) { return _mm512_mask_min_epi64(acc, __mmask8(m), acc, v); }
  static unsigned less(V a, V b) { return _mm512_cmplt_epi64_mask(a, b); }
  static unsigned not_greater(V a, V b) { return _mm512_cmple_epi64_mask(a, b); }
  template <unsigned M>
  static V min_max(V a, V b) { return _mm512_mask_max_epi64(_mm512_min_epi64(a, b), __mmask8(M), a, b); }
  template <unsigned J>
  static V swap(V v) {
    if constexpr (J == 1) return _mm512_shuffle_epi32(v, _MM_PERM_BADC);
    else if constexpr (J == 2) return _mm512_permutex_epi64(v, _MM_SHUFFLE(1, 0, 3, 2));
    else if constexpr (J == 4) return _mm512_shuffle_i64x2(v, v, _MM_SHUFFLE(1, 0, 3, 2));
    else return _mm512_permutexvar_epi64(index_vector<kLanes, J>(), v);
  }
  static V compress(unsigned m, V v) { return _mm512_maskz_compress_epi64(__mmask8(m), v); }
  static constexpr bool kSplits = true;
  static V split(unsigned m, V v) { return _mm512_permutexvar_epi64(_mm512_load_si512(kSplit8.row[m & 255]), v); }
  // Lanes of x and y by a two-source index vector (index bit L: from y).
  static V pick(V x, const void* index, V y) { return _mm512_permutex2var_epi64(x, _mm512_load_si512(index), y); }
  static constexpr bool kTransposes = true;
  static constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
};

template <>
struct Lanes<std::int32_t> {
  using V = __m512i;
  static constexpr unsigned kLanes = 16;
  static V load(const std::int32_t* p) { return _mm512_loadu_si512(p); }
  static void store(std::int32_t* p, V v) { _mm512_storeu_si512(p, v); }
  static V load_first(const std::int32_t* p, unsigned m, V fill) {
    return _mm512_mask_loadu_epi32(fill, __mmask16(m), p);
  }
  static void store_first(std::int32_t* p, unsigned m, V v) { _mm512_mask_storeu_epi32(p, __mmask16(m), v); }
  static V all(std::int32_t x) { return _mm512_set1_epi32(x); }
  static V min(V a, V b) { return _mm512_min_epi32(a, b); }
  static V max(V a, V b) { return _mm512_max_epi32(a, b); }
  static V max_where(V acc, unsigned m, V v) { return _mm512_mask_max_epi32(acc, __mmask16(m), acc, v); }
  static V min_where(V acc, unsigned m, V v) { return _mm512_mask_min_epi32(acc, __mmask16(m), acc, v); }
  static unsigned less(V a, V b) { return _mm512_cmplt_epi32_mask(a, b); }
  static unsigned not_greater(V a, V b) { return _mm512_cmple_epi32_mask(a, b); }
  template <unsigned M>
  static V min_max(V a, V b) { return _mm512_mask_max_epi32(_mm512_min_epi32(a, b), __mmask16(M), a, b); }
  template <unsigned J>
  static V swap(V v) {
    if constexpr (J == 1) return _mm512_shuffle_epi32(v, _MM_PERM_CDAB);
    else if constexpr (J == 2) return _mm512_shuffle_epi32(v, _MM_PERM_BADC);
    else if constexpr (J == 4) return _mm512_shuffle_i32x4(v, v, _MM_SHUFFLE(2, 3, 0, 1));
    else if constexpr (J == 8) return _mm512_shuffle_i32x4(v, v, _MM_SHUFFLE(1, 0, 3, 2));
    else return _mm512_permutexvar_epi32(index_vector<kLanes, J>(), v);
  }
  static V compress(unsigned m, V v) { return _mm512_maskz_compress_epi32(__mmask16(m), v); }
  static constexpr bool kSplits = false;
  // Lanes of x and y by a two-source index vector (index bit L: from y).
  static V pick(V x, const void* index, V y) { return _mm512_permutex2var_epi32(x, _mm512_load_si512(index), y); }
  static constexpr bool kTransposes = true;
  static constexpr std::int32_t kTop = std::numeric_limits<std::int32_t>::max();
};

// 32 vector registers: the networks take up to 16 vectors, and the partitions
// hold 16 and read 8 at a time.
inline constexpr unsigned kMaxVectors = 16;
inline constexpr unsigned kBlock = 8;
// A masked minimum or maximum is one instruction: partitions find a bound
// of their second side where a run repeats its keys.
inline constexpr bool kTrackBounds = true;

#include "voveve_zida/tensor/internal/vector_quicksort.inc"

}  // namespace avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// ---- 256-bit vectors ----

// Where lane i of a swap<J> comes from.
constexpr unsigned swap_source(unsigned lanes, unsigned j, unsigned i) { return j == 0 ? lanes - 1 - i : i ^ j; }

// The same as the immediate of a four-lane permutation.
template <unsigned J>
constexpr int swap_immediate() {
  return static_cast<int>(swap_source(4, J, 0) | swap_source(4, J, 1) << 2 | swap_source(4, J, 2) << 4 |
                          swap_source(4, J, 3) << 6);
}

// A four-lane mask as the eight-lane mask of the same 32-bit halves.
template <unsigned M>
constexpr int pairs_of() {
  int out = 0;
  for (unsigned i = 0; i < 4; ++i)
    if ((M >> i) & 1) out |= 3 << (2 * i);
  return out;
}

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {

// The lanes of a mask (first_lanes) as a vector of all-ones and zero lanes.
inline __m256i lanes4(unsigned m) {
  const __m256i bit = _mm256_setr_epi64x(1, 2, 4, 8);
  return _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(m), bit), bit);
}
inline __m256i lanes8(unsigned m) {
  const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(m)), bit), bit);
}

template <unsigned J>
__m256i swap_index8() {
  return _mm256_setr_epi32(swap_source(8, J, 0), swap_source(8, J, 1), swap_source(8, J, 2), swap_source(8, J, 3),
                           swap_source(8, J, 4), swap_source(8, J, 5), swap_source(8, J, 6), swap_source(8, J, 7));
}

inline __m256i row4(unsigned m) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(kCompress4.row[m & 15])); }
inline __m256i row8(unsigned m) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(kCompress8.row[m & 255]));
}

template <class T>
struct Lanes;

template <>
struct Lanes<double> {
  using V = __m256d;
  static constexpr unsigned kLanes = 4;
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V load_first(const double* p, unsigned m, V fill) {
    const __m256i k = lanes4(m);
    return _mm256_blendv_pd(fill, _mm256_maskload_pd(p, k), _mm256_castsi256_pd(k));
  }
  static void store_first(double* p, unsigned m, V v) { _mm256_maskstore_pd(p, lanes4(m), v); }
  static V all(double x) { return _mm256_set1_pd(x); }
  static V min(V a, V b) { return _mm256_min_pd(a, b); }
  static V max(V a, V b) { return _mm256_max_pd(a, b); }
  // The larger (smaller) of acc and v in the lanes of m; acc elsewhere.
  static V max_where(V acc, unsigned m, V v) { return _mm256_blendv_pd(acc, max(acc, v), _mm256_castsi256_pd(lanes4(m))); }
  static V min_where(V acc, unsigned m, V v) { return _mm256_blendv_pd(acc, min(acc, v), _mm256_castsi256_pd(lanes4(m))); }
  static unsigned less(V a, V b) { return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_LT_OQ))); }
  static unsigned not_greater(V a, V b) {
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_LE_OQ)));
  }
  template <unsigned M>
  static V min_max(V a, V b) { return _mm256_blend_pd(min(a, b), max(a, b), M); }
  template <unsigned J>
  static V swap(V v) { return _mm256_permute4x64_pd(v, swap_immediate<J>()); }
  static V compress(unsigned m, V v) {
    return _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(v), row4(m)));
  }
  static constexpr bool kSplits = true;
  static V split(unsigned m, V v) { return compress(m, v); }
  static constexpr bool kTransposes = false;
  static constexpr double kTop = std::numeric_limits<double>::infinity();
};

template <>
struct Lanes<float> {
  using V = __m256;
  static constexpr unsigned kLanes = 8;
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V load_first(const float* p, unsigned m, V fill) {
    const __m256i k = lanes8(m);
    return _mm256_blendv_ps(fill, _mm256_maskload_ps(p, k), _mm256_castsi256_ps(k));
  }
  static void store_first(float* p, unsigned m, V v) { _mm256_maskstore_ps(p, lanes8(m), v); }
  static V all(float x) { return _mm256_set1_ps(x); }
  static V min(V a, V b) { return _mm256_min_ps(a, b); }
  static V max(V a, V b) { return _mm256_max_ps(a, b); }
  static V max_where(V acc, unsigned m, V v) { return _mm256_blendv_ps(acc, max(acc, v), _mm256_castsi256_ps(lanes8(m))); }
  static V min_where(V acc, unsigned m, V v) { return _mm256_blendv_ps(acc, min(acc, v), _mm256_castsi256_ps(lanes8(m))); }
  static unsigned less(V a, V b) { return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(a, b, _CMP_LT_OQ))); }
  static unsigned not_greater(V a, V b) {
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(a, b, _CMP_LE_OQ)));
  }
  template <unsigned M>
  static V min_max(V a, V b) { return _mm256_blend_ps(min(a, b), max(a, b), M); }
  template <unsigned J>
  static V swap(V v) { return _mm256_permutevar8x32_ps(v, swap_index8<J>()); }
  static V compress(unsigned m, V v) { return _mm256_permutevar8x32_ps(v, row8(m)); }
  static constexpr bool kSplits = true;
  static V split(unsigned m, V v) { return compress(m, v); }
  static constexpr bool kTransposes = false;
  static constexpr float kTop = std::numeric_limits<float>::infinity();
};

template <>
struct Lanes<std::int64_t> {
  using V = __m256i;
  static constexpr unsigned kLanes = 4;
  static V load(const std::int64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(std::int64_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static V load_first(const std::int64_t* p, unsigned m, V fill) {
    const __m256i k = lanes4(m);
    return _mm256_blendv_epi8(fill, _mm256_maskload_epi64(reinterpret_cast<const long long*>(p), k), k);
  }
  static void store_first(std::int64_t* p, unsigned m, V v) {
    _mm256_maskstore_epi64(reinterpret_cast<long long*>(p), lanes4(m), v);
  }
  static V all(std::int64_t x) { return _mm256_set1_epi64x(x); }
  static V min(V a, V b) { return _mm256_blendv_epi8(a, b, _mm256_cmpgt_epi64(a, b)); }
  static V max(V a, V b) { return _mm256_blendv_epi8(b, a, _mm256_cmpgt_epi64(a, b)); }
  static V max_where(V acc, unsigned m, V v) { return _mm256_blendv_epi8(acc, max(acc, v), lanes4(m)); }
  static V min_where(V acc, unsigned m, V v) { return _mm256_blendv_epi8(acc, min(acc, v), lanes4(m)); }
  static unsigned less(V a, V b) {
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(b, a))));
  }
  static unsigned not_greater(V a, V b) {
    return ~static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(a, b)))) & 15u;
  }
  template <unsigned M>
  static V min_max(V a, V b) {
    const __m256i greater = _mm256_cmpgt_epi64(a, b);
    return _mm256_blend_epi32(_mm256_blendv_epi8(a, b, greater), _mm256_blendv_epi8(b, a, greater), pairs_of<M>());
  }
  template <unsigned J>
  static V swap(V v) { return _mm256_permute4x64_epi64(v, swap_immediate<J>()); }
  static V compress(unsigned m, V v) { return _mm256_permutevar8x32_epi32(v, row4(m)); }
  static constexpr bool kSplits = true;
  static V split(unsigned m, V v) { return compress(m, v); }
  static constexpr bool kTransposes = false;
  static constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
};

template <>
struct Lanes<std::int32_t> {
  using V = __m256i;
  static constexpr unsigned kLanes = 8;
  static V load(const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(std::int32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static V load_first(const std::int32_t* p, unsigned m, V fill) {
    const __m256i k = lanes8(m);
    return _mm256_blendv_epi8(fill, _mm256_maskload_epi32(p, k), k);
  }
  static void store_first(std::int32_t* p, unsigned m, V v) { _mm256_maskstore_epi32(p, lanes8(m), v); }
  static V all(std::int32_t x) { return _mm256_set1_epi32(x); }
  static V min(V a, V b) { return _mm256_min_epi32(a, b); }
  static V max(V a, V b) { return _mm256_max_epi32(a, b); }
  static V max_where(V acc, unsigned m, V v) { return _mm256_blendv_epi8(acc, max(acc, v), lanes8(m)); }
  static V min_where(V acc, unsigned m, V v) { return _mm256_blendv_epi8(acc, min(acc, v), lanes8(m)); }
  static unsigned less(V a, V b) {
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(b, a))));
  }
  static unsigned not_greater(V a, V b) {
    return ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(a, b)))) & 255u;
  }
  template <unsigned M>
  static V min_max(V a, V b) { return _mm256_blend_epi32(min(a, b), max(a, b), M); }
  template <unsigned J>
  static V swap(V v) { return _mm256_permutevar8x32_epi32(v, swap_index8<J>()); }
  static V compress(unsigned m, V v) { return _mm256_permutevar8x32_epi32(v, row8(m)); }
  static constexpr bool kSplits = true;
  static V split(unsigned m, V v) { return compress(m, v); }
  static constexpr bool kTransposes = false;
  static constexpr std::int32_t kTop = std::numeric_limits<std::int32_t>::max();
};

// The same sizes as with 512-bit vectors, though only 16 registers hold them:
// half of each measured a tenth slower, spills to the stack and all.
inline constexpr unsigned kMaxVectors = 16;
inline constexpr unsigned kBlock = 8;
// A masked minimum or maximum takes a mask vector built from the bits and a
// blend: partitions with them ran slower than the passes they save.
inline constexpr bool kTrackBounds = false;

#include "voveve_zida/tensor/internal/vector_quicksort.inc"

}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// ---- choice of path ----

// Path::Auto: as the processor (and DIZIDODA_CPU) allows; another: forced.
std::atomic<Path> forced{Path::Auto};

Path chosen() noexcept {
  const Path f = forced.load(std::memory_order_relaxed);
  if (f != Path::Auto) return f;
  return base::cpu::has_avx512f() ? Path::Avx512 : base::cpu::has_avx2() ? Path::Avx2 : Path::Radix;
}

template <class T>
void sort_any(T* a, std::size_t n) {
  if (n < 2) return;
  switch (chosen()) {
    case Path::Avx512: avx512::quicksort(a, n); return;
    case Path::Avx2: avx2::quicksort(a, n); return;
    default: radix_sort(a, n); return;
  }
}

bool available(Path p) noexcept {
  switch (p) {
    case Path::Avx512: return base::cpu::has_avx512f();
    case Path::Avx2: return base::cpu::has_avx2();
    default: return true;
  }
}

template <class T>
bool network_on(Path p, T* a, std::size_t n) {
  if (!available(p)) return false;
  if (p == Path::Avx512 && n <= avx512::kNetworkMax<T>) {
    avx512::network(a, n);
    return true;
  }
  if (p == Path::Avx2 && n <= avx2::kNetworkMax<T>) {
    avx2::network(a, n);
    return true;
  }
  return false;
}

}  // namespace

void sort(double* a, std::size_t n) { sort_any(a, n); }
void sort(float* a, std::size_t n) { sort_any(a, n); }
void sort(std::int64_t* a, std::size_t n) { sort_any(a, n); }
void sort(std::int32_t* a, std::size_t n) { sort_any(a, n); }

bool force_path(Path p) noexcept {
  const bool done = available(p);
  forced.store(done ? p : Path::Auto, std::memory_order_relaxed);
  return done;
}

bool network_sort(Path p, double* a, std::size_t n) { return network_on(p, a, n); }

bool network_sort(Path p, std::int32_t* a, std::size_t n) { return network_on(p, a, n); }

}  // namespace voveve_zida::tensor::vector_sort

namespace voveve_zida::tensor::sort {

void set_pivot_hook(PivotHook hook) noexcept {
  vector_sort::pivot_hook.store(hook, std::memory_order_relaxed);
}

std::uint64_t keys_passed() noexcept { return vector_sort::keys_passed.load(std::memory_order_relaxed); }

}  // namespace voveve_zida::tensor::sort
