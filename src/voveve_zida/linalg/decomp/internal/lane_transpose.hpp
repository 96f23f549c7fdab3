#pragma once
// The K×K transpose of K registers of K lanes each, in log2(K) stages of
// two-register shuffles: stage s swaps bit s of the row and the lane index.
// Only moves, so every width and every compiler gives the same bits. The
// shuffle indexes are compile-time constants, as both compilers' portable
// shuffle builtin requires.
#include <cstddef>
#include <utility>

namespace voveve_zida::linalg::decomp::lanes {

template <class V, std::size_t K, std::size_t S, std::size_t... J>
[[gnu::always_inline]] inline V shuffle_low(V a, V b, std::index_sequence<J...>) {
  return __builtin_shufflevector(a, b, ((J & S) == 0 ? J : K + J - S)...);
}
template <class V, std::size_t K, std::size_t S, std::size_t... J>
[[gnu::always_inline]] inline V shuffle_high(V a, V b, std::index_sequence<J...>) {
  return __builtin_shufflevector(a, b, ((J & S) == 0 ? J + S : K + J)...);
}

template <class V, std::size_t K, std::size_t S>
[[gnu::always_inline]] inline void transpose_stage(V* x) {
#pragma GCC unroll 8
  for (std::size_t i = 0; i < K; ++i) {
    if (i & S) continue;
    const V a = x[i], b = x[i + S];
    x[i] = shuffle_low<V, K, S>(a, b, std::make_index_sequence<K>{});
    x[i + S] = shuffle_high<V, K, S>(a, b, std::make_index_sequence<K>{});
  }
}

// x[r] becomes the r-th column of the K×K block whose rows were x.
template <class V, std::size_t K>
[[gnu::always_inline]] inline void transpose(V* x) {
  static_assert(K == 2 || K == 4 || K == 8);
  transpose_stage<V, K, 1>(x);
  if constexpr (K >= 4) transpose_stage<V, K, 2>(x);
  if constexpr (K >= 8) transpose_stage<V, K, 4>(x);
}

}  // namespace voveve_zida::linalg::decomp::lanes
