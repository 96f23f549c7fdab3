#pragma once
// The K×K transpose of K registers of K lanes each, in log2(K) stages of
// two-register shuffles: stage s swaps bit s of the row and the lane index.
// Only moves, so every width and every compiler gives the same bits. The
// shuffle indexes are compile-time constants, as both compilers' portable
// shuffle builtin requires, and vectors pass only through pointers: these
// helpers are compiled without the callers' vector width.
#include <array>
#include <cstddef>

namespace voveve_zida::linalg::decomp::lanes {

// Lane j of the low (high) result of stage S: from the first register where
// bit S of j is clear (set), else from the second.
template <std::size_t K, std::size_t S, bool High>
constexpr std::array<int, K> stage_indexes() {
  std::array<int, K> idx{};
  for (std::size_t j = 0; j < K; ++j)
    idx[j] = static_cast<int>(High ? ((j & S) == 0 ? j + S : K + j) : ((j & S) == 0 ? j : K + j - S));
  return idx;
}

template <class V, std::size_t K, std::size_t S>
[[gnu::always_inline]] inline void transpose_stage(V* x) {
  constexpr std::array<int, K> lo = stage_indexes<K, S, false>(), hi = stage_indexes<K, S, true>();
#pragma GCC unroll 16
  for (std::size_t i = 0; i < K; ++i) {
    if (i & S) continue;
    const V a = x[i], b = x[i + S];
    if constexpr (K == 2) {
      x[i] = __builtin_shufflevector(a, b, lo[0], lo[1]);
      x[i + S] = __builtin_shufflevector(a, b, hi[0], hi[1]);
    } else if constexpr (K == 4) {
      x[i] = __builtin_shufflevector(a, b, lo[0], lo[1], lo[2], lo[3]);
      x[i + S] = __builtin_shufflevector(a, b, hi[0], hi[1], hi[2], hi[3]);
    } else if constexpr (K == 8) {
      x[i] = __builtin_shufflevector(a, b, lo[0], lo[1], lo[2], lo[3], lo[4], lo[5], lo[6], lo[7]);
      x[i + S] = __builtin_shufflevector(a, b, hi[0], hi[1], hi[2], hi[3], hi[4], hi[5], hi[6], hi[7]);
    } else {
      x[i] = __builtin_shufflevector(a, b, lo[0], lo[1], lo[2], lo[3], lo[4], lo[5], lo[6], lo[7], lo[8], lo[9],
                                     lo[10], lo[11], lo[12], lo[13], lo[14], lo[15]);
      x[i + S] = __builtin_shufflevector(a, b, hi[0], hi[1], hi[2], hi[3], hi[4], hi[5], hi[6], hi[7], hi[8], hi[9],
                                         hi[10], hi[11], hi[12], hi[13], hi[14], hi[15]);
    }
  }
}

// x[r] becomes the r-th column of the K×K block whose rows were x.
template <class V, std::size_t K>
[[gnu::always_inline]] inline void transpose(V* x) {
  static_assert(K == 2 || K == 4 || K == 8 || K == 16);
  transpose_stage<V, K, 1>(x);
  if constexpr (K >= 4) transpose_stage<V, K, 2>(x);
  if constexpr (K >= 8) transpose_stage<V, K, 4>(x);
  if constexpr (K >= 16) transpose_stage<V, K, 8>(x);
}

}  // namespace voveve_zida::linalg::decomp::lanes
