#pragma once
// Stable least-significant-digit radix sort of items by an unsigned key, in
// digits of 11 bits. Used by argsort (keys with positions) and by the value
// sort (on processors without 512-bit vectors, and where its quicksort finds
// no good pivots).
#include <cstddef>
#include <utility>
#include <vector>

#include "base/cancel.hpp"

namespace voveve_zida::tensor::radix {

inline constexpr unsigned kDigitBits = 11;
inline constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
// Items scattered between two questions to the host (a few milliseconds).
inline constexpr std::size_t kRun = std::size_t{1} << 18;

// Sorts a[0, n) by key(item) (an unsigned integer), equal keys keeping their
// order, with scratch[0, n) as the second buffer. The passes run from a to
// scratch and back, one per digit in which the keys differ; the last one hands
// each item with its final position to last(dst, position, item), where dst is
// the buffer that pass would fill, and the buffer so filled is returned. When
// every key is equal no pass runs: last(a, i, a[i]) is called for every i and
// a is returned.
template <class T, class Key, class Last>
T* sort(T* a, T* scratch, std::size_t n, Key key, Last last) {
  using U = decltype(key(a[0]));
  constexpr unsigned kKeyBits = sizeof(U) * 8;
  constexpr unsigned kPasses = (kKeyBits + kDigitBits - 1) / kDigitBits;
  if (n == 0) return a;
  std::vector<std::size_t> count(kPasses * kBuckets, 0);
  base::in_runs(n, kRun, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      const U u = key(a[i]);
      for (unsigned p = 0; p < kPasses; ++p) ++count[p * kBuckets + ((u >> (p * kDigitBits)) & (kBuckets - 1))];
    }
  });
  // A digit that every key shares leaves the order as it is: no pass for it.
  const U first = key(a[0]);
  unsigned passes[kPasses];
  unsigned n_passes = 0;
  for (unsigned p = 0; p < kPasses; ++p)
    if (count[p * kBuckets + ((first >> (p * kDigitBits)) & (kBuckets - 1))] != n) passes[n_passes++] = p;
  if (n_passes == 0) {
    base::in_runs(n, kRun, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) last(a, i, a[i]);
    });
    return a;
  }
  T* src = a;
  T* dst = scratch;
  for (unsigned q = 0; q < n_passes; ++q) {
    const unsigned p = passes[q];
    std::size_t* c = &count[p * kBuckets];
    std::size_t sum = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::size_t k = c[b];
      c[b] = sum;
      sum += k;
    }
    const unsigned shift = p * kDigitBits;
    if (q + 1 == n_passes) {
      base::in_runs(n, kRun, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) last(dst, c[(key(src[i]) >> shift) & (kBuckets - 1)]++, src[i]);
      });
      return dst;
    }
    base::in_runs(n, kRun, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) dst[c[(key(src[i]) >> shift) & (kBuckets - 1)]++] = src[i];
    });
    std::swap(src, dst);
  }
  return src;  // not reached: the last pass returns
}

}  // namespace voveve_zida::tensor::radix
