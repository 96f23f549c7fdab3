#pragma once
// Sorting of tagged f64 keys when only the grouping of equal keys matters
// (not the order inside a group): an LSD radix sort on the keys' ordered bit
// patterns, linear in the number of items. Keys must not be NaN; -0.0 sorts
// just before +0.0, so the two stay neighbours and compare equal.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/cancel.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace rovezi_rador::internal {

struct TaggedKey {
  double key;
  std::uint8_t tag;
};

// Unsigned integers in the ascending order of the doubles they come from.
inline std::uint64_t ordered_bits(double v) noexcept {
  const auto b = std::bit_cast<std::uint64_t>(v);
  return (b & 0x8000000000000000ull) ? ~b : b | 0x8000000000000000ull;
}

inline void radix_sort_by_key(std::vector<TaggedKey>& items) {
  const std::size_t n = items.size();
  if (n < 2) return;
  // Below this the bucket counts cost more than a comparison sort.
  constexpr std::size_t kRadixFrom = 4096;
  if (n < kRadixFrom) {
    std::sort(items.begin(), items.end(), [](const TaggedKey& a, const TaggedKey& b) { return a.key < b.key; });
    return;
  }
  struct Item {
    std::uint64_t bits;
    std::uint8_t tag;
  };
  // Items between two Ctrl-C checks in the passes below.
  constexpr std::size_t kRun = std::size_t{1} << 20;
  // Two arrays of n items, sized through the memory check and zero-filled
  // between checks.
  const auto sized = [n] {
    std::vector<Item> v = voveve_zida::tensor::buffer::reserved<Item>(n);
    base::in_runs(n, kRun, [&](std::size_t, std::size_t i1) { v.resize(i1); });
    return v;
  };
  std::vector<Item> a = sized(), b = sized();
  base::in_runs(n, kRun, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) a[i] = {ordered_bits(items[i].key), items[i].tag};
  });
  // Byte digits: the 256 output streams of a scatter pass stay within the
  // cache; all eight histograms come from one read of the keys, and passes
  // whose digit never varies (high exponent bytes) are skipped.
  constexpr int kRadixBits = 8;
  constexpr int kPasses = 8;
  constexpr std::size_t kBuckets = std::size_t{1} << kRadixBits;
  std::vector<std::size_t> count(kBuckets * kPasses, 0);
  base::in_runs(n, kRun, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i)
      for (int p = 0; p < kPasses; ++p) ++count[p * kBuckets + ((a[i].bits >> (p * kRadixBits)) & (kBuckets - 1))];
  });
  for (int p = 0; p < kPasses; ++p) {
    std::size_t* c = count.data() + p * kBuckets;
    const int shift = p * kRadixBits;
    // A pass whose digit is the same everywhere moves nothing.
    if (c[(a[0].bits >> shift) & (kBuckets - 1)] == n) continue;
    std::size_t sum = 0;
    for (std::size_t k = 0; k < kBuckets; ++k) {
      const std::size_t here = c[k];
      c[k] = sum;
      sum += here;
    }
    base::in_runs(n, kRun, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) b[c[(a[i].bits >> shift) & (kBuckets - 1)]++] = a[i];
    });
    a.swap(b);
  }
  base::in_runs(n, kRun, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      const std::uint64_t bits = a[i].bits;
      const std::uint64_t raw = (bits & 0x8000000000000000ull) ? bits & ~0x8000000000000000ull : ~bits;
      items[i] = {std::bit_cast<double>(raw), a[i].tag};
    }
  });
}

}  // namespace rovezi_rador::internal
