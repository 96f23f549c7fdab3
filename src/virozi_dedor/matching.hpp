#pragma once
// Brute-force matching of 32-byte binary descriptors under the Hamming
// distance; ties go to the lowest train index.
#include <array>
#include <cstdint>
#include <vector>

namespace virozi_dedor::matching {

using Descriptor = std::array<std::uint8_t, 32>;

struct Match {
  std::uint64_t query_idx, train_idx;
  std::uint32_t distance;
};

std::uint32_t hamming(const Descriptor& a, const Descriptor& b) noexcept;

struct BruteForceMatcher {
  // One match per query (none when train is empty).
  std::vector<Match> match_descriptors(const std::vector<Descriptor>& query, const std::vector<Descriptor>& train) const;
  // Kept only when best ÷ second-best < ratio (second-best non-zero).
  std::vector<Match> match_with_ratio_test(const std::vector<Descriptor>& query, const std::vector<Descriptor>& train,
                                           double ratio) const;
};

}  // namespace virozi_dedor::matching
