#include "voveve_zida/tensor/internal/vector_sort.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include <immintrin.h>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "voveve_zida/tensor/buffer.hpp"
#include "voveve_zida/tensor/internal/radix_sort.hpp"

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

// ---- quicksort on 512-bit vectors ----

#pragma GCC push_options
#pragma GCC target("avx512f")

// One vector of keys and the few operations the sort takes on it. Masks hold
// one bit per lane, lane 0 lowest.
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
  static unsigned less(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
  static unsigned not_greater(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
  static V blend(unsigned m, V a, V b) { return _mm512_mask_blend_pd(__mmask8(m), a, b); }
  static V permute(V v, __m512i index) { return _mm512_permutexvar_pd(index, v); }
  static V compress(unsigned m, V v) { return _mm512_maskz_compress_pd(__mmask8(m), v); }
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
  static unsigned less(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  static unsigned not_greater(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
  static V blend(unsigned m, V a, V b) { return _mm512_mask_blend_ps(__mmask16(m), a, b); }
  static V permute(V v, __m512i index) { return _mm512_permutexvar_ps(index, v); }
  static V compress(unsigned m, V v) { return _mm512_maskz_compress_ps(__mmask16(m), v); }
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
  static unsigned less(V a, V b) { return _mm512_cmplt_epi64_mask(a, b); }
  static unsigned not_greater(V a, V b) { return _mm512_cmple_epi64_mask(a, b); }
  static V blend(unsigned m, V a, V b) { return _mm512_mask_blend_epi64(__mmask8(m), a, b); }
  static V permute(V v, __m512i index) { return _mm512_permutexvar_epi64(index, v); }
  static V compress(unsigned m, V v) { return _mm512_maskz_compress_epi64(__mmask8(m), v); }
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
  static unsigned less(V a, V b) { return _mm512_cmplt_epi32_mask(a, b); }
  static unsigned not_greater(V a, V b) { return _mm512_cmple_epi32_mask(a, b); }
  static V blend(unsigned m, V a, V b) { return _mm512_mask_blend_epi32(__mmask16(m), a, b); }
  static V permute(V v, __m512i index) { return _mm512_permutexvar_epi32(index, v); }
  static V compress(unsigned m, V v) { return _mm512_maskz_compress_epi32(__mmask16(m), v); }
  static constexpr std::int32_t kTop = std::numeric_limits<std::int32_t>::max();
};

// The mask of the first k lanes (k up to 16).
inline unsigned first_lanes(std::size_t k) { return (1u << k) - 1u; }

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

template <unsigned L, unsigned J>
__m512i index_vector() {
  if constexpr (L == 8) return _mm512_load_si512(kIndices<L, J>.q);
  else return _mm512_load_si512(kIndices<L, J>.d);
}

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

template <class T, unsigned K, unsigned J>
[[gnu::always_inline]] inline typename Lanes<T>::V stage(typename Lanes<T>::V v) {
  using O = Lanes<T>;
  constexpr unsigned L = O::kLanes;
  const typename O::V other = O::permute(v, index_vector<L, J>());
  return O::blend(max_lanes<L>(K, J), O::min(v, other), O::max(v, other));
}

// Bitonic merge within one vector of a bitonic sequence, ascending.
template <class T, unsigned J>
[[gnu::always_inline]] inline typename Lanes<T>::V merge_one(typename Lanes<T>::V v) {
  v = stage<T, Lanes<T>::kLanes, J>(v);
  if constexpr (J > 1) return merge_one<T, J / 2>(v);
  else return v;
}

// Bitonic sort of one vector: stages (K, J) for K = 2, 4, ..., L and
// J = K / 2, ..., 1.
template <class T, unsigned K, unsigned J>
[[gnu::always_inline]] inline typename Lanes<T>::V sort_one_from(typename Lanes<T>::V v) {
  v = stage<T, K, J>(v);
  if constexpr (J > 1) return sort_one_from<T, K, J / 2>(v);
  else if constexpr (K < Lanes<T>::kLanes) return sort_one_from<T, 2 * K, K>(v);
  else return v;
}

template <class T>
[[gnu::always_inline]] inline typename Lanes<T>::V sort_one(typename Lanes<T>::V v) {
  return sort_one_from<T, 2, 1>(v);
}

template <class T>
[[gnu::always_inline]] inline typename Lanes<T>::V reverse(typename Lanes<T>::V v) {
  return Lanes<T>::permute(v, index_vector<Lanes<T>::kLanes, 0>());
}

// Sorts M vectors (M a power of two) as one run of M * L keys, lane by lane
// and vector by vector ascending: each vector alone, then runs of S / 2
// vectors merged into runs of S. The second run of a pair is reversed (vector
// order and lanes), which makes the pair bitonic; a bitonic merge follows:
// compare-exchange between vectors D apart for D = S / 2, ..., 1, then
// within each vector.
template <class T, unsigned M>
[[gnu::always_inline]] inline void sort_vectors(typename Lanes<T>::V (&v)[M]) {
  using O = Lanes<T>;
  constexpr unsigned L = O::kLanes;
#pragma GCC unroll 16
  for (unsigned m = 0; m < M; ++m) v[m] = sort_one<T>(v[m]);
#pragma GCC unroll 4
  for (unsigned s = 2; s <= M; s *= 2) {
#pragma GCC unroll 16
    for (unsigned b = 0; b < M; b += s) {
#pragma GCC unroll 16
      for (unsigned t = 0; t < s / 4; ++t) std::swap(v[b + s / 2 + t], v[b + s - 1 - t]);
#pragma GCC unroll 16
      for (unsigned t = 0; t < s / 2; ++t) v[b + s / 2 + t] = reverse<T>(v[b + s / 2 + t]);
#pragma GCC unroll 4
      for (unsigned d = s / 2; d >= 1; d /= 2) {
#pragma GCC unroll 16
        for (unsigned r = b; r < b + s; ++r) {
          if ((r - b) & d) continue;
          const typename O::V lo = O::min(v[r], v[r + d]);
          const typename O::V hi = O::max(v[r], v[r + d]);
          v[r] = lo;
          v[r + d] = hi;
        }
      }
#pragma GCC unroll 16
      for (unsigned r = b; r < b + s; ++r) v[r] = merge_one<T, L / 2>(v[r]);
    }
  }
}

// Sorts a[0, n) for n <= M * L in registers: the lanes past the end hold the
// largest key, and are neither read nor written.
template <class T, unsigned M>
void sort_small(T* a, std::size_t n) {
  using O = Lanes<T>;
  constexpr unsigned L = O::kLanes;
  typename O::V v[M];
  const typename O::V top = O::all(O::kTop);
#pragma GCC unroll 16
  for (unsigned m = 0; m < M; ++m) {
    const std::size_t at = std::size_t{m} * L;
    if (at + L <= n) v[m] = O::load(a + at);
    else if (at < n) v[m] = O::load_first(a + at, first_lanes(n - at), top);
    else v[m] = top;
  }
  sort_vectors<T, M>(v);
#pragma GCC unroll 16
  for (unsigned m = 0; m < M; ++m) {
    const std::size_t at = std::size_t{m} * L;
    if (at + L <= n) O::store_first(a + at, first_lanes(L), v[m]);
    else if (at < n) O::store_first(a + at, first_lanes(n - at), v[m]);
  }
}

// The longest run the networks sort.
template <class T>
inline constexpr std::size_t kNetworkMax = 16 * Lanes<T>::kLanes;

template <class T>
void network(T* a, std::size_t n) {
  constexpr std::size_t L = Lanes<T>::kLanes;
  if (n <= L) sort_small<T, 1>(a, n);
  else if (n <= 2 * L) sort_small<T, 2>(a, n);
  else if (n <= 4 * L) sort_small<T, 4>(a, n);
  else if (n <= 8 * L) sort_small<T, 8>(a, n);
  else sort_small<T, 16>(a, n);
}

// Vectors read at each step of a partition.
inline constexpr unsigned kBlock = 8;

template <class T, bool kWithEqual>
struct Sides {
  using O = Lanes<T>;
  using V = typename O::V;
  static constexpr unsigned L = O::kLanes;
  T* a;
  V pivot;
  std::size_t left, right;

  // Writes the valid lanes of v: those going left at `left`, the others just
  // below `right`.
  [[gnu::always_inline]] void place(V v, unsigned valid) {
    const unsigned low = (kWithEqual ? O::not_greater(v, pivot) : O::less(v, pivot)) & valid;
    const unsigned high = ~low & valid;
    const unsigned n_low = static_cast<unsigned>(std::popcount(low));
    const unsigned n_high = static_cast<unsigned>(std::popcount(high));
    O::store_first(a + left, first_lanes(n_low), O::compress(low, v));
    left += n_low;
    right -= n_high;
    O::store_first(a + right, first_lanes(n_high), O::compress(high, v));
  }

  // The same for a whole vector where at least L slots are free at both ends:
  // the keys going left are written as a whole vector, the slots past them
  // still free.
  [[gnu::always_inline]] void place_roomy(V v) {
    const unsigned low = kWithEqual ? O::not_greater(v, pivot) : O::less(v, pivot);
    const unsigned n_low = static_cast<unsigned>(std::popcount(low));
    O::store(a + left, O::compress(low, v));
    left += n_low;
    right -= L - n_low;
    O::store_first(a + right, first_lanes(L - n_low), O::compress(~low, v));
  }
};

// Moves the keys of a[0, n) (n >= 2 kBlock L) below the pivot (or not above
// it, kWithEqual) to the front, the others behind them, and returns how many
// went to the front.
//
// The first and the last kBlock vectors are held in registers, which leaves
// 2 B free slots (B = kBlock L): the keys read so far are written at [0, left)
// and [right, n), and the unread ones are [read_lo, read_hi), with (read_lo -
// left) + (right - read_hi) = 2 B at every step. Each step reads all its
// vectors, before writing any, from the end with fewer free slots: at most B
// there before (and so at least as many as it reads after), at least B at the
// other end; and a step of k vectors writes at most k L keys to either end.
// Once fewer than B keys are unread, steps read one vector, and the last
// partial one opens the whole gap [left, right) of 2 B plus its own length,
// which the held vectors fill exactly.
template <class T, bool kWithEqual>
std::size_t partition(T* a, std::size_t n, T pivot_key) {
  using O = Lanes<T>;
  using V = typename O::V;
  constexpr unsigned L = O::kLanes;
  constexpr std::size_t B = kBlock * L;
  Sides<T, kWithEqual> to{a, O::all(pivot_key), 0, n};
  const unsigned all = first_lanes(L);
  V held[2 * kBlock];
#pragma GCC unroll 8
  for (unsigned k = 0; k < kBlock; ++k) {
    held[k] = O::load(a + k * L);
    held[kBlock + k] = O::load(a + n - B + k * L);
  }
  std::size_t read_lo = B, read_hi = n - B;
  std::size_t steps = 0;
  while (read_hi - read_lo >= B) {
    if ((++steps & 0x3fff) == 0) base::check_cancel();
    const T* from;
    if (read_lo - to.left <= to.right - read_hi) {
      from = a + read_lo;
      read_lo += B;
    } else {
      read_hi -= B;
      from = a + read_hi;
    }
    V v[kBlock];
#pragma GCC unroll 8
    for (unsigned k = 0; k < kBlock; ++k) v[k] = O::load(from + k * L);
    // Out of cache the steps wait on their loads: the blocks two steps ahead
    // at both ends are asked for now (a prefetch never faults, even past the
    // run, and the addresses are formed as integers).
    const std::uintptr_t ahead_lo = reinterpret_cast<std::uintptr_t>(a + read_lo) + 2 * B * sizeof(T);
    const std::uintptr_t ahead_hi = reinterpret_cast<std::uintptr_t>(a + read_hi) - 2 * B * sizeof(T);
#pragma GCC unroll 8
    for (std::size_t k = 0; k < B * sizeof(T); k += 64) {
      _mm_prefetch(reinterpret_cast<const char*>(ahead_lo + k), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(ahead_hi + k), _MM_HINT_T0);
    }
#pragma GCC unroll 8
    for (unsigned k = 0; k < kBlock; ++k) to.place_roomy(v[k]);
  }
  while (read_hi - read_lo >= L) {
    V v;
    if (read_lo - to.left <= to.right - read_hi) {
      v = O::load(a + read_lo);
      read_lo += L;
    } else {
      read_hi -= L;
      v = O::load(a + read_hi);
    }
    to.place_roomy(v);
  }
  if (read_hi > read_lo) {
    const unsigned rest = first_lanes(read_hi - read_lo);
    to.place(O::load_first(a + read_lo, rest, to.pivot), rest);
  }
#pragma GCC unroll 8
  for (unsigned k = 0; k < 2 * kBlock; ++k) to.place(held[k], all);
  return to.left;
}

template <class T>
T median3(T x, T y, T z) {
  return std::max(std::min(x, y), std::min(std::max(x, y), z));
}

// A pivot: on long runs the median of 63 keys spread evenly over the run (15
// on shorter ones), on short runs the median of three medians of three.
template <class T>
T pivot_of(const T* a, std::size_t n) {
  if (n < (std::size_t{1} << 13)) {
    const std::size_t s = (n - 1) / 8;
    return median3(median3(a[0], a[s], a[2 * s]), median3(a[3 * s], a[4 * s], a[5 * s]),
                   median3(a[6 * s], a[7 * s], a[8 * s]));
  }
  const std::size_t count = n >= (std::size_t{1} << 20) ? 63 : 15;
  T sample[63];
  for (std::size_t i = 0; i < count; ++i) sample[i] = a[i * (n - 1) / (count - 1)];
  std::nth_element(sample, sample + count / 2, sample + count);
  return sample[count / 2];
}

// Sorts by splitting at a pivot into keys below it and the others. Where no
// key is below (the pivot is the least), it splits instead into keys equal to
// the pivot, which are in place, and those above: each step leaves at least
// one key in place or two shorter runs, so it ends. Runs that take too many
// steps (a sequence of poor pivots) are handed to the radix sort.
template <class T>
void quicksort(T* a, std::size_t n, int steps_left) {
  static_assert(2 * kBlock * Lanes<T>::kLanes <= kNetworkMax<T>, "partitions take at least 2 kBlock vectors");
  while (n > kNetworkMax<T>) {
    if (steps_left-- <= 0) {
      radix_sort(a, n);
      return;
    }
    const T pivot = pivot_of(a, n);
    std::size_t below = partition<T, false>(a, n, pivot);
    std::size_t from = below;
    if (below == 0) {
      from = partition<T, true>(a, n, pivot);  // a[0, from) equal the pivot
      if (from == n) return;
      a += from;
      n -= from;
      continue;
    }
    // The shorter part by recursion, the longer by the loop.
    if (below < n - from) {
      quicksort(a, below, steps_left);
      a += from;
      n -= from;
    } else {
      quicksort(a + from, n - from, steps_left);
      n = below;
    }
  }
  if (n > 1) network(a, n);
}

template <class T>
void quicksort(T* a, std::size_t n) {
  quicksort(a, n, 2 * std::bit_width(n) + 8);
}

#pragma GCC pop_options

// ---- choice of path ----

// -1: as the processor (and DIZIDODA_CPU) allows; 0: radix; 1: vectors.
std::atomic<int> forced{-1};

bool use_vectors() noexcept {
  const int f = forced.load(std::memory_order_relaxed);
  return f < 0 ? base::cpu::has_avx512f() : f == 1;
}

template <class T>
void sort_any(T* a, std::size_t n) {
  if (n < 2) return;
  if (use_vectors()) quicksort(a, n);
  else radix_sort(a, n);
}

}  // namespace

void sort(double* a, std::size_t n) { sort_any(a, n); }
void sort(float* a, std::size_t n) { sort_any(a, n); }
void sort(std::int64_t* a, std::size_t n) { sort_any(a, n); }
void sort(std::int32_t* a, std::size_t n) { sort_any(a, n); }

bool force_path(Path p) noexcept {
  switch (p) {
    case Path::Auto: forced.store(-1); return true;
    case Path::Radix: forced.store(0); return true;
    case Path::Avx512:
      if (!base::cpu::has_avx512f()) {
        forced.store(-1);
        return false;
      }
      forced.store(1);
      return true;
  }
  return false;
}

bool network_sort(double* a, std::size_t n) {
  if (!base::cpu::has_avx512f() || n > kNetworkMax<double>) return false;
  network(a, n);
  return true;
}

bool network_sort(std::int32_t* a, std::size_t n) {
  if (!base::cpu::has_avx512f() || n > kNetworkMax<std::int32_t>) return false;
  network(a, n);
  return true;
}

}  // namespace voveve_zida::tensor::vector_sort
