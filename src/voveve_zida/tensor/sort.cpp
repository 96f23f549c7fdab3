#include "voveve_zida/tensor/sort.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <cmath>
#include <type_traits>
#include <vector>

#include "base/cpu.hpp"
#include "voveve_zida/tensor/buffer.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
  static K to(T x) noexcept { return x; }
};
template <class F, class K_>
struct FloatKeys {
  using K = K_;
  static constexpr K kMagnitude = std::numeric_limits<K>::max();
  static K to(F x) noexcept {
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

// ---- vectorised quicksort of 32- and 64-bit elements (AVX2) ----
#if defined(__x86_64__)

// For every lane mask (bit set = lane greater than the pivot), the 32-bit lane
// permutation that moves the other lanes to the bottom in order and the
// greater lanes to the top in order: one permute then serves both the left
// store (bottom lanes) and the right store (top lanes).
template <int Lanes, int Width>
struct PartitionTable {
  alignas(32) std::array<std::array<std::int32_t, 8>, (1 << Lanes)> perm{};
  constexpr PartitionTable() {
    for (int m = 0; m < (1 << Lanes); ++m) {
      int out = 0;
      for (int pass = 0; pass < 2; ++pass)
        for (int lane = 0; lane < Lanes; ++lane)
          if (((m >> lane) & 1) == pass)
            for (int w = 0; w < Width; ++w) perm[m][out++] = lane * Width + w;
    }
  }
};
constexpr PartitionTable<4, 2> kTable64{};
constexpr PartitionTable<8, 1> kTable32{};

// Lane operations by lane width; the element types add their comparison.
template <std::size_t Width>
struct Lanes;

template <>
struct Lanes<8> {
  static constexpr std::size_t kLanes = 4;
  __attribute__((target("avx2"), always_inline)) static inline __m256i arrange(__m256i v, unsigned m) {
    return _mm256_permutevar8x32_epi32(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(kTable64.perm[m].data())));
  }
  // Lanes below `count` (counting from `first`) set, the others clear.
  __attribute__((target("avx2"), always_inline)) static inline __m256i below(std::size_t count,
                                                                             std::size_t first = 0) {
    const __m256i lanes = _mm256_add_epi64(_mm256_set_epi64x(3, 2, 1, 0),
                                           _mm256_set1_epi64x(static_cast<long long>(first)));
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(count)), lanes);
  }
  __attribute__((target("avx2"), always_inline)) static inline unsigned lane_mask(__m256i m) {
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(m)));
  }
};

template <>
struct Lanes<4> {
  static constexpr std::size_t kLanes = 8;
  __attribute__((target("avx2"), always_inline)) static inline __m256i arrange(__m256i v, unsigned m) {
    return _mm256_permutevar8x32_epi32(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(kTable32.perm[m].data())));
  }
  __attribute__((target("avx2"), always_inline)) static inline __m256i below(std::size_t count,
                                                                             std::size_t first = 0) {
    const __m256i lanes = _mm256_add_epi32(_mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0),
                                           _mm256_set1_epi32(static_cast<int>(first)));
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), lanes);
  }
  __attribute__((target("avx2"), always_inline)) static inline unsigned lane_mask(__m256i m) {
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(m)));
  }
};

// Element operations: set1, the lanes greater than the pivot (as a full-lane
// mask), and the largest element as bits for padding. Floats are compared
// as floats: the caller has moved every NaN out of the run first.
template <class E>
struct Avx2;

template <>
struct Avx2<std::int64_t> : Lanes<8> {
  __attribute__((target("avx2"), always_inline)) static inline __m256i set1(std::int64_t x) {
    return _mm256_set1_epi64x(x);
  }
  __attribute__((target("avx2"), always_inline)) static inline __m256i greater(__m256i v, __m256i p) {
    return _mm256_cmpgt_epi64(v, p);
  }
  static constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
};

template <>
struct Avx2<std::int32_t> : Lanes<4> {
  __attribute__((target("avx2"), always_inline)) static inline __m256i set1(std::int32_t x) {
    return _mm256_set1_epi32(x);
  }
  __attribute__((target("avx2"), always_inline)) static inline __m256i greater(__m256i v, __m256i p) {
    return _mm256_cmpgt_epi32(v, p);
  }
  static constexpr std::int32_t kLargest = std::numeric_limits<std::int32_t>::max();
};

template <>
struct Avx2<double> : Lanes<8> {
  __attribute__((target("avx2"), always_inline)) static inline __m256i set1(double x) {
    return _mm256_castpd_si256(_mm256_set1_pd(x));
  }
  __attribute__((target("avx2"), always_inline)) static inline __m256i greater(__m256i v, __m256i p) {
    return _mm256_castpd_si256(_mm256_cmp_pd(_mm256_castsi256_pd(v), _mm256_castsi256_pd(p), _CMP_GT_OQ));
  }
  static constexpr double kLargest = std::numeric_limits<double>::infinity();
};

template <>
struct Avx2<float> : Lanes<4> {
  __attribute__((target("avx2"), always_inline)) static inline __m256i set1(float x) {
    return _mm256_castps_si256(_mm256_set1_ps(x));
  }
  __attribute__((target("avx2"), always_inline)) static inline __m256i greater(__m256i v, __m256i p) {
    return _mm256_castps_si256(_mm256_cmp_ps(_mm256_castsi256_ps(v), _mm256_castsi256_ps(p), _CMP_GT_OQ));
  }
  static constexpr float kLargest = std::numeric_limits<float>::infinity();
};

template <class E>
__attribute__((target("avx2"), always_inline)) inline unsigned greater_mask(__m256i v, __m256i p) {
  return Avx2<E>::lane_mask(Avx2<E>::greater(v, p));
}
__attribute__((target("avx2"), always_inline)) inline __m256i blend(__m256i other, __m256i chosen, __m256i mask) {
  return _mm256_blendv_epi8(other, chosen, mask);
}

// The element just below p, or nothing when p is the smallest element.
template <class E>
std::optional<E> just_below(E p) noexcept {
  if constexpr (std::is_floating_point_v<E>) {
    if (p == -std::numeric_limits<E>::infinity()) return std::nullopt;
    return std::nextafter(p, -std::numeric_limits<E>::infinity());
  } else {
    if (p == std::numeric_limits<E>::min()) return std::nullopt;
    return static_cast<E>(p - 1);
  }
}

// Moves the keys not above p to the front and those above p to the back;
// returns the number not above p. Requires n >= 2 * Block * lanes.
//
// Room for whole-vector stores is made by holding the first and the last
// block of keys aside; each step reads one block from the side with less
// room and writes every vector at both write cursors (the lanes past each
// count land in room that is overwritten later). Reading a block of several
// vectors per decision keeps the loads off the chain of cursor updates. What
// is left (the tail and the two held blocks) fills the gap between the
// cursors exactly.
template <class K, std::size_t Block>
__attribute__((target("avx2"))) std::size_t partition_avx2(K* a, std::size_t n, K p) {
  using V = Avx2<K>;
  constexpr std::size_t L = V::kLanes;
  constexpr std::size_t B = Block * L;
  const __m256i pivot = V::set1(p);
  // (Copies here are vector loops: short memcpy calls cost more than the
  // partition step itself on small runs.)
  alignas(32) K rest[3 * B];
  for (std::size_t j = 0; j < Block; ++j) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(rest + j * L),
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j * L)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(rest + B + j * L),
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + n - B + j * L)));
  }
  std::size_t left_w = 0, right_w = n, left_r = B, right_r = n - B;
  while (right_r - left_r >= B) {
    // Chosen without a branch: the side alternates unpredictably.
    const bool from_left = left_r - left_w <= right_w - right_r;
    const std::size_t at = from_left ? left_r : right_r - B;
    left_r += from_left ? B : 0;
    right_r -= from_left ? 0 : B;
    __m256i v[Block];
    for (std::size_t j = 0; j < Block; ++j)
      v[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + at + j * L));
    for (std::size_t j = 0; j < Block; ++j) {
      const unsigned m = greater_mask<K>(v[j], pivot);
      const std::size_t greater = static_cast<std::size_t>(__builtin_popcount(m));
      const __m256i arranged = V::arrange(v[j], m);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + left_w), arranged);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + right_w - L), arranged);
      left_w += L - greater;
      right_w -= greater;
    }
  }
  // The gap between the cursors now holds exactly the held blocks and the
  // tail, all saved in rest, so it is free. The held vectors are placed like
  // the others (the gap stays at least a vector wide until the last one), but
  // once the two stores may overlap, the right one goes first and the left
  // one writes only its own lanes. Then the tail, key by key and branch-free:
  // each key goes to both ends of the gap and the end it belongs to keeps it.
  const std::size_t tail = right_r - left_r;
  // A whole block, of which the tail is the first part: the rest of it lies
  // inside the right held block, so the read stays within the run, and the
  // fixed length keeps this a few vector moves.
  for (std::size_t j = 0; j < B; j += L)
    _mm256_store_si256(reinterpret_cast<__m256i*>(rest + 2 * B + j),
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + left_r + j)));
  for (std::size_t j = 0; j < 2 * Block; ++j) {
    const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(rest + j * L));
    const unsigned m = greater_mask<K>(v, pivot);
    const std::size_t greater = static_cast<std::size_t>(__builtin_popcount(m));
    const __m256i arranged = V::arrange(v, m);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + right_w - L), arranged);
    // Masked stores are slow microcode on some processors: blend with what
    // is there instead (at least a vector of the run lies past left_w).
    const __m256i there = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + left_w));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + left_w), blend(there, arranged, V::below(L - greater)));
    left_w += L - greater;
    right_w -= greater;
  }
  for (std::size_t i = 2 * B; i < 2 * B + tail; ++i) {
    const K k = rest[i];
    a[left_w] = k;
    a[right_w - 1] = k;
    const std::size_t greater = k > p;
    left_w += 1 - greater;
    right_w -= greater;
  }
  return left_w;
}

// ---- the same partition on 512-bit vectors ----
// The arrangement is two compresses (the lanes not above the pivot to the
// bottom, the others expanded into the top), and the held blocks use masked
// stores; otherwise the steps are those of partition_avx2.
template <class K>
struct Avx512;

template <>
struct Avx512<std::int64_t> {
  static constexpr std::size_t kLanes = 8;
  __attribute__((target("avx512f"), always_inline)) static inline unsigned greater(__m512i v, __m512i p) {
    return _mm512_cmpgt_epi64_mask(v, p);
  }
  __attribute__((target("avx512f"), always_inline)) static inline __m512i set1(std::int64_t x) {
    return _mm512_set1_epi64(x);
  }
  __attribute__((target("avx512f"), always_inline)) static inline __m512i compress(unsigned m, __m512i v) {
    return _mm512_maskz_compress_epi64(static_cast<__mmask8>(m), v);
  }
  __attribute__((target("avx512f"), always_inline)) static inline __m512i expand(__m512i base, unsigned m,
                                                                               __m512i v) {
    return _mm512_mask_expand_epi64(base, static_cast<__mmask8>(m), v);
  }
  __attribute__((target("avx512f"), always_inline)) static inline void store_lanes(void* at, unsigned m,
                                                                                 __m512i v) {
    _mm512_mask_storeu_epi64(at, static_cast<__mmask8>(m), v);
  }
};

template <>
struct Avx512<std::int32_t> {
  static constexpr std::size_t kLanes = 16;
  __attribute__((target("avx512f"), always_inline)) static inline unsigned greater(__m512i v, __m512i p) {
    return _mm512_cmpgt_epi32_mask(v, p);
  }
  __attribute__((target("avx512f"), always_inline)) static inline __m512i set1(std::int32_t x) {
    return _mm512_set1_epi32(x);
  }
  __attribute__((target("avx512f"), always_inline)) static inline __m512i compress(unsigned m, __m512i v) {
    return _mm512_maskz_compress_epi32(static_cast<__mmask16>(m), v);
  }
  __attribute__((target("avx512f"), always_inline)) static inline __m512i expand(__m512i base, unsigned m,
                                                                               __m512i v) {
    return _mm512_mask_expand_epi32(base, static_cast<__mmask16>(m), v);
  }
  __attribute__((target("avx512f"), always_inline)) static inline void store_lanes(void* at, unsigned m,
                                                                                 __m512i v) {
    _mm512_mask_storeu_epi32(at, static_cast<__mmask16>(m), v);
  }
};

template <>
struct Avx512<double> : Avx512<std::int64_t> {
  __attribute__((target("avx512f"), always_inline)) static inline unsigned greater(__m512i v, __m512i p) {
    return _mm512_cmp_pd_mask(_mm512_castsi512_pd(v), _mm512_castsi512_pd(p), _CMP_GT_OQ);
  }
  __attribute__((target("avx512f"), always_inline)) static inline __m512i set1(double x) {
    return _mm512_castpd_si512(_mm512_set1_pd(x));
  }
};

template <>
struct Avx512<float> : Avx512<std::int32_t> {
  __attribute__((target("avx512f"), always_inline)) static inline unsigned greater(__m512i v, __m512i p) {
    return _mm512_cmp_ps_mask(_mm512_castsi512_ps(v), _mm512_castsi512_ps(p), _CMP_GT_OQ);
  }
  __attribute__((target("avx512f"), always_inline)) static inline __m512i set1(float x) {
    return _mm512_castps_si512(_mm512_set1_ps(x));
  }
};

// v with its lanes not above the pivot (mask bit clear) at the bottom and the
// others at the top, each group in lane order.
template <class K>
__attribute__((target("avx512f"), always_inline)) inline __m512i arrange512(__m512i v, unsigned m,
                                                                            std::size_t greater) {
  using V = Avx512<K>;
  constexpr unsigned kAll = (1u << V::kLanes) - 1;
  const unsigned top = kAll & ~((1u << (V::kLanes - greater)) - 1u);
  return V::expand(V::compress(~m & kAll, v), top, V::compress(m, v));
}

template <class K, std::size_t Block>
__attribute__((target("avx512f"))) std::size_t partition_avx512(K* a, std::size_t n, K p) {
  using V = Avx512<K>;
  constexpr std::size_t L = V::kLanes;
  constexpr std::size_t B = Block * L;
  const __m512i pivot = V::set1(p);
  alignas(64) K rest[3 * B];
  for (std::size_t j = 0; j < Block; ++j) {
    _mm512_store_si512(rest + j * L, _mm512_loadu_si512(a + j * L));
    _mm512_store_si512(rest + B + j * L, _mm512_loadu_si512(a + n - B + j * L));
  }
  std::size_t left_w = 0, right_w = n, left_r = B, right_r = n - B;
  while (right_r - left_r >= B) {
    const bool from_left = left_r - left_w <= right_w - right_r;
    const std::size_t at = from_left ? left_r : right_r - B;
    left_r += from_left ? B : 0;
    right_r -= from_left ? 0 : B;
    __m512i v[Block];
    for (std::size_t j = 0; j < Block; ++j) v[j] = _mm512_loadu_si512(a + at + j * L);
    for (std::size_t j = 0; j < Block; ++j) {
      const unsigned m = V::greater(v[j], pivot);
      const std::size_t greater = static_cast<std::size_t>(__builtin_popcount(m));
      const __m512i arranged = arrange512<K>(v[j], m, greater);
      _mm512_storeu_si512(a + left_w, arranged);
      _mm512_storeu_si512(a + right_w - L, arranged);
      left_w += L - greater;
      right_w -= greater;
    }
  }
  const std::size_t tail = right_r - left_r;
  for (std::size_t j = 0; j < B; j += L) _mm512_store_si512(rest + 2 * B + j, _mm512_loadu_si512(a + left_r + j));
  for (std::size_t j = 0; j < 2 * Block; ++j) {
    const __m512i v = _mm512_load_si512(rest + j * L);
    const unsigned m = V::greater(v, pivot);
    const std::size_t greater = static_cast<std::size_t>(__builtin_popcount(m));
    const __m512i arranged = arrange512<K>(v, m, greater);
    _mm512_storeu_si512(a + right_w - L, arranged);
    V::store_lanes(a + left_w, (1u << (L - greater)) - 1u, arranged);
    left_w += L - greater;
    right_w -= greater;
  }
  for (std::size_t i = 2 * B; i < 2 * B + tail; ++i) {
    const K k = rest[i];
    a[left_w] = k;
    a[right_w - 1] = k;
    const std::size_t greater = k > p;
    left_w += 1 - greater;
    right_w -= greater;
  }
  return left_w;
}

template <class K>
std::size_t partition_any(K* a, std::size_t n, K p) {
  constexpr std::size_t kWide = 4;
  if (base::cpu::has_avx512f()) {
    if (n >= 2 * kWide * Avx512<K>::kLanes) return partition_avx512<K, kWide>(a, n, p);
    if (n >= 2 * Avx512<K>::kLanes) return partition_avx512<K, 1>(a, n, p);
  }
  if (n >= 2 * kWide * Avx2<K>::kLanes) return partition_avx2<K, kWide>(a, n, p);
  return partition_avx2<K, 1>(a, n, p);
}

template <class K>
K median3(K a, K b, K c) noexcept {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

template <class K>
K choose_pivot(const K* a, std::size_t n) noexcept {
  const std::size_t s = n / 8;
  return median3(median3(a[0], a[s], a[2 * s]), median3(a[3 * s], a[4 * s], a[5 * s]),
                 median3(a[6 * s], a[7 * s], a[n - 1]));
}

// Batcher's odd-even merge network for N inputs (N a power of two), its
// comparators in the order the iterative construction yields them.
template <std::size_t N, bool Count = false>
constexpr std::size_t batcher_pairs(std::array<std::uint8_t, 2>* out) {
  std::size_t c = 0;
  for (std::size_t p = 1; p < N; p *= 2)
    for (std::size_t k = p; k >= 1; k /= 2)
      for (std::size_t j = k % p; j + k < N; j += 2 * k)
        for (std::size_t i = 0; i < k && i + j + k < N; ++i)
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
            if constexpr (!Count) out[c] = {static_cast<std::uint8_t>(i + j), static_cast<std::uint8_t>(i + j + k)};
            ++c;
          }
  return c;
}
template <std::size_t N>
struct Network {
  static constexpr std::size_t kSize = batcher_pairs<N, true>(nullptr);
  std::array<std::array<std::uint8_t, 2>, kSize> pairs{};
  constexpr Network() { batcher_pairs<N>(pairs.data()); }
};
template <std::size_t N>
constexpr Network<N> kNetwork{};

// Up to N keys, padded with the largest key and sorted by the network with
// branch-free compare-exchanges (short runs have no predictable branches).
// Whole vectors are read, and written back blended with what was read, so the
// caller guarantees that N keys from a lie inside the array; only the first n
// change.
template <class K, std::size_t N>
__attribute__((target("avx2"))) void network_sort(K* a, std::size_t n) {
  using V = Avx2<K>;
  constexpr std::size_t L = V::kLanes;
  static_assert(N % L == 0);
  alignas(32) K v[N];
  __m256i there[N / L];
  const __m256i largest = V::set1(V::kLargest);
  for (std::size_t j = 0; j < N; j += L) {
    there[j / L] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j));
    _mm256_store_si256(reinterpret_cast<__m256i*>(v + j), blend(largest, there[j / L], V::below(n, j)));
  }
#pragma GCC unroll 64
  for (const auto& pr : kNetwork<N>.pairs) {
    const K x = v[pr[0]], y = v[pr[1]];
    v[pr[0]] = x < y ? x : y;
    v[pr[1]] = x < y ? y : x;
  }
  for (std::size_t j = 0; j < N; j += L) {
    const __m256i sorted = _mm256_load_si256(reinterpret_cast<const __m256i*>(v + j));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + j), blend(there[j / L], sorted, V::below(n, j)));
  }
}

// The smallest network that holds the run; runs at the very end of the array,
// where a whole network's worth of keys cannot be read, take insertion.
template <class K>
__attribute__((target("avx2"))) void small_sort(K* a, std::size_t n, const K* end) {
  constexpr std::size_t L = Avx2<K>::kLanes;
  if (n < 2) return;
  const std::size_t room = static_cast<std::size_t>(end - a);
  if (n <= 4 && L <= 4 && room >= 4) return network_sort<K, L <= 4 ? 4 : 8>(a, n);
  if (n <= 8 && room >= 8) return network_sort<K, 8>(a, n);
  if (room >= 16) return network_sort<K, 16>(a, n);
  insertion_sort(a, n, [](K x, K y) { return x < y; });
}

template <class K>
__attribute__((target("avx2"))) void quicksort_avx2(K* a, std::size_t n, int depth, const K* end) {
  constexpr std::size_t kSmall = 16;
  while (n > kSmall) {
    if (depth-- == 0) {
      // Keeps the worst case at n log n against adversarial inputs.
      std::make_heap(a, a + n);
      std::sort_heap(a, a + n);
      return;
    }
    const K p = choose_pivot(a, n);
    const std::size_t mid = partition_any(a, n, p);
    if (mid == n) {
      // Nothing above the pivot, so it is the maximum: set its copies apart
      // at the end and continue with the keys below it.
      const std::optional<K> below = just_below(p);
      if (!below) return;
      n = partition_any(a, n, *below);
      continue;
    }
    if (mid < n - mid) {
      quicksort_avx2(a, mid, depth, end);
      a += mid;
      n -= mid;
    } else {
      quicksort_avx2(a + mid, n - mid, depth, end);
      n = mid;
    }
  }
  small_sort(a, n, end);
}

#endif

// Moves every NaN to the end of the run; returns the number of other elements.
template <class E>
std::size_t nans_last(E* a, std::size_t n) {
  std::size_t i = 0, j = n;
  while (i < j) {
    if (a[i] != a[i]) std::swap(a[i], a[--j]);
    else ++i;
  }
  return j;
}

// Sorts a run ascending (any order among equal elements). Floats first set
// their NaNs apart at the end, so that < is a strict weak order on the rest.
template <class E>
void sort_elements(E* a, std::size_t n) {
  if constexpr (std::is_floating_point_v<E>) n = nans_last(a, n);
#if defined(__x86_64__)
  if constexpr (std::is_same_v<E, std::int64_t> || std::is_same_v<E, std::int32_t> ||
                std::is_same_v<E, double> || std::is_same_v<E, float>) {
    if (base::cpu::has_avx2()) {
      quicksort_avx2(a, n, 2 * std::bit_width(n), a + n);
      return;
    }
  }
#endif
  std::sort(a, a + n);
}

// ---- stable LSD radix sort of (key, position) pairs, for argsort ----

template <class K>
struct Item {
  K key;
  std::uint64_t pos;
};

constexpr unsigned kDigitBits = 11;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;

// Sorts items by key, keeping the positions of equal keys in their order;
// writes the positions in sorted order to out.
template <class K>
void radix_argsort(std::vector<Item<K>>& items, std::uint64_t* out) {
  using U = std::make_unsigned_t<K>;
  constexpr unsigned kKeyBits = sizeof(K) * 8;
  constexpr unsigned kPasses = (kKeyBits + kDigitBits - 1) / kDigitBits;
  // Signed keys order as unsigned ones once their sign bit is flipped.
  constexpr U kFlip = std::is_signed_v<K> ? U{1} << (kKeyBits - 1) : U{0};
  const std::size_t n = items.size();
  std::vector<std::size_t> count(kPasses * kBuckets, 0);
  for (const Item<K>& it : items) {
    const U u = static_cast<U>(it.key) ^ kFlip;
    for (unsigned p = 0; p < kPasses; ++p) ++count[p * kBuckets + ((u >> (p * kDigitBits)) & (kBuckets - 1))];
  }
  const U first = static_cast<U>(items[0].key) ^ kFlip;
  std::vector<unsigned> passes;
  for (unsigned p = 0; p < kPasses; ++p)
    if (count[p * kBuckets + ((first >> (p * kDigitBits)) & (kBuckets - 1))] != n) passes.push_back(p);
  std::vector<Item<K>> other;
  if (passes.size() > 1) other.resize(n);
  Item<K>* src = items.data();
  Item<K>* dst = other.data();
  for (std::size_t q = 0; q < passes.size(); ++q) {
    const unsigned p = passes[q];
    std::size_t* c = &count[p * kBuckets];
    std::size_t sum = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::size_t k = c[b];
      c[b] = sum;
      sum += k;
    }
    const unsigned shift = p * kDigitBits;
    if (q + 1 == passes.size()) {
      for (std::size_t i = 0; i < n; ++i) {
        const U u = static_cast<U>(src[i].key) ^ kFlip;
        out[c[(u >> shift) & (kBuckets - 1)]++] = src[i].pos;
      }
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const U u = static_cast<U>(src[i].key) ^ kFlip;
      dst[c[(u >> shift) & (kBuckets - 1)]++] = src[i];
    }
    std::swap(src, dst);
  }
  // All keys equal: the positions stay in order.
  for (std::size_t i = 0; i < n; ++i) out[i] = src[i].pos;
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
      if (x == T(0)) x = T(0);  // -0.0 == 0.0: one key for both
      // Every NaN, whatever its sign and payload, after everything else and
      // in input order, as sort puts them: the largest key is a NaN's bits,
      // so no number has it.
      if (x != x) return std::numeric_limits<K>::max();
    }
    return Keys<T>::to(x);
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
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint64_t>(packed[i]) & 0xffffffffu;
      return;
    }
  }
  std::vector<Item<K>> items = buffer::reserved<Item<K>>(n);
  for (std::size_t i = 0; i < n; ++i) items.push_back(Item<K>{key(data[i]), i});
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

template <Scalar T>
Tensor<T> Tensor<T>::sort() const {
  const std::size_t n = data_.size();
  std::vector<T> out = buffer::copied<T>(data_);
  sort::sort_run_with(out.data(), n);
  return from_vec_or_fault(std::move(out), Shape{n});
}

template <Scalar T>
Tensor<std::size_t> Tensor<T>::argsort() const {
  const std::size_t n = data_.size();
  std::vector<std::size_t> pos = buffer::reserved<std::size_t>(n);
  if (n <= sort::kInsertionMax) {
    for (std::size_t i = 0; i < n; ++i) pos.push_back(i);
    const T* d = data_.data();
    sort::insertion_sort(pos.data(), n, [d](std::size_t i, std::size_t j) { return d[i] < d[j]; });
  } else {
    pos.resize(n);
    static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
    std::vector<std::uint64_t> tmp;
    if constexpr (std::is_same_v<std::size_t, std::uint64_t>) {
      sort::argsort_positions(data_.data(), n, pos.data());
    } else {
      tmp.resize(n);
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
      for (std::size_t o = 0; o < outer; ++o) sort::sort_run_with(out.data() + o * m, m);
    } else {
      std::vector<T> lane(m);
      for (std::size_t o = 0; o < outer; ++o) {
        for (std::size_t i = 0; i < inner; ++i) {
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
