#include "base/sort.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/cancel.hpp"

namespace base::sort {
namespace {

// Below this many keys a comparison sort beats the radix sort's counting
// passes.
constexpr std::size_t kRadixMin = 1024;

// Keys passed over between two questions to the host: a pass over tens of
// millions of keys takes a good part of a second.
constexpr std::size_t kRange = std::size_t{1} << 16;

}  // namespace

void radix_sort(std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& rows) {
  constexpr int kBits = 11;
  constexpr int kPasses = (64 + kBits - 1) / kBits;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  const std::size_t n = keys.size();
  std::vector<std::uint32_t> hist(kPasses * kBuckets, 0);
  in_runs(n, kRange, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      const std::uint64_t k = keys[i];
      for (int p = 0; p < kPasses; ++p) ++hist[p * kBuckets + ((k >> (p * kBits)) & (kBuckets - 1))];
    }
  });
  // Every pass writes all n slots before it reads any: left unfilled.
  std::vector<std::uint64_t> keys2;
  std::vector<std::uint32_t> rows2;
  in_runs(n, kRange, [&](std::size_t, std::size_t i1) {
    keys2.resize(i1);
    rows2.resize(i1);
  });
  for (int p = 0; p < kPasses; ++p) {
    std::uint32_t* h = &hist[p * kBuckets];
    // A digit that every key shares moves nothing.
    if (n > 0 && h[(keys[0] >> (p * kBits)) & (kBuckets - 1)] == n) continue;
    std::uint32_t sum = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::uint32_t c = h[b];
      h[b] = sum;
      sum += c;
    }
    in_runs(n, kRange, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) {
        const std::uint32_t at = h[(keys[i] >> (p * kBits)) & (kBuckets - 1)]++;
        keys2[at] = keys[i];
        rows2[at] = rows[i];
      }
    });
    keys.swap(keys2);
    rows.swap(rows2);
  }
}

std::vector<std::size_t> stable_order(std::span<const double> keys, bool ascending) {
  const std::size_t n = keys.size();
  std::vector<std::size_t> order;
  order.reserve(n);
  std::vector<std::size_t> nan_rows;
  in_runs(n, kRange, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) (std::isnan(keys[i]) ? nan_rows : order).push_back(i);
  });
  const std::size_t m = order.size();
  // Descending is ascending on the complemented bits, which keeps equal keys
  // in position order as well.
  const std::uint64_t flip = ascending ? 0 : ~std::uint64_t{0};
  if (m >= kRadixMin && m <= std::numeric_limits<std::uint32_t>::max()) {
    std::vector<std::uint64_t> bits;
    std::vector<std::uint32_t> rows;
    bits.reserve(m);
    rows.reserve(m);
    in_runs(m, kRange, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) {
        bits.push_back(ordered_bits(keys[order[i]]) ^ flip);
        rows.push_back(static_cast<std::uint32_t>(order[i]));
      }
    });
    radix_sort(bits, rows);
    in_runs(m, kRange, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) order[i] = rows[i];
    });
  } else {
    std::stable_sort(order.begin(), order.end(), [&keys, flip](std::size_t a, std::size_t b) {
      return (ordered_bits(keys[a]) ^ flip) < (ordered_bits(keys[b]) ^ flip);
    });
  }
  order.insert(order.end(), nan_rows.begin(), nan_rows.end());
  return order;
}

}  // namespace base::sort
