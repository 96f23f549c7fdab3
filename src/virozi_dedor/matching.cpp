/*
 * Finds, for each query descriptor, the train descriptor differing in the fewest bits, by
 * comparing every pair. Both matchers convert the train set to 64-bit words once per call and each
 * query as its turn comes, so a distance costs four XORs and popcounts. Matches come out in query
 * order.
 */
#include "virozi_dedor/matching.hpp"

#include <bit>
#include <cstring>

#include "base/cancel.hpp"

namespace virozi_dedor::matching {

namespace {

using Words = std::array<std::uint64_t, 4>;

// Copying avoids any alignment demand on the byte array; byte order within a word cannot change a
// bit count.
Words words(const Descriptor& d) {
  Words w;
  std::memcpy(w.data(), d.data(), 32);
  return w;
}
std::uint32_t distance(const Words& a, const Words& b) noexcept {
  return static_cast<std::uint32_t>(std::popcount(a[0] ^ b[0]) + std::popcount(a[1] ^ b[1]) +
                                    std::popcount(a[2] ^ b[2]) + std::popcount(a[3] ^ b[3]));
}
std::vector<Words> all_words(const std::vector<Descriptor>& ds) {
  std::vector<Words> out(ds.size());
  for (std::size_t i = 0; i < ds.size(); ++i) out[i] = words(ds[i]);
  return out;
}

constexpr std::uint32_t kAboveAll = 257;  // more than any distance

}  // namespace

std::uint32_t hamming(const Descriptor& a, const Descriptor& b) noexcept { return distance(words(a), words(b)); }

__attribute__((target_clones("popcnt", "default"))) std::vector<Match> BruteForceMatcher::match_descriptors(
    const std::vector<Descriptor>& query, const std::vector<Descriptor>& train) const {
  std::vector<Match> out;
  if (train.empty()) return out;
  const std::vector<Words> t = all_words(train);
  out.reserve(query.size());
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < query.size(); ++i) {
    cancel.add(t.size());
    const Words q = words(query[i]);
    std::uint32_t best = kAboveAll;
    std::size_t best_j = 0;
    for (std::size_t j = 0; j < t.size(); ++j) {
      const std::uint32_t d = distance(q, t[j]);
      // Strict comparison keeps the earlier index on a tie.
      if (d < best) {
        best = d;
        best_j = j;
      }
    }
    out.push_back({i, best_j, best});
  }
  return out;
}

__attribute__((target_clones("popcnt", "default"))) std::vector<Match> BruteForceMatcher::match_with_ratio_test(
    const std::vector<Descriptor>& query, const std::vector<Descriptor>& train, double ratio) const {
  std::vector<Match> out;
  // Without two candidates there is no runner-up to form a ratio.
  if (train.size() < 2) return out;
  const std::vector<Words> t = all_words(train);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < query.size(); ++i) {
    cancel.add(t.size());
    const Words q = words(query[i]);
    std::uint32_t best = kAboveAll, second = kAboveAll;
    std::size_t best_j = 0;
    for (std::size_t j = 0; j < t.size(); ++j) {
      const std::uint32_t d = distance(q, t[j]);
      if (d < best) {
        // The old best must move down before it is overwritten: distances 9, 4, 6 leave best 4 and
        // second 9, then 6.
        second = best;
        best = d;
        best_j = j;
      } else if (d < second) {
        second = d;
      }
    }
    // A zero runner-up means best is zero too, so the test drops the query before dividing 0 by 0.
    // Distances 30 and 40 give 0.75, which passes a ratio of 0.8 but not 0.75.
    if (second != 0 && ratio > static_cast<double>(best) / static_cast<double>(second)) out.push_back({i, best_j, best});
  }
  return out;
}

}  // namespace virozi_dedor::matching
