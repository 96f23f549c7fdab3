#pragma once
// Rolling windows in their own unit: the largest magnitude a stretch of a
// series holds sets the unit of its windows' sums, and the windows far below
// it (ordinary values beside one huge value) are found here, to be formed
// again in a unit of their own.
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace rovezi_rador::internal {

// The values [lo, hi) from `before` before point i to `after` after it, cut at
// the ends of a series of n values.
inline std::pair<std::size_t, std::size_t> window_around(std::size_t i, std::size_t before, std::size_t after,
                                                         std::size_t n) noexcept {
  return {i - (i < before ? i : before), i + 1 + (after < n - i - 1 ? after : n - i - 1)};
}

// The longest runs [a, b) of the points first .. last - 1 whose windows lie far
// below the unit 2^e (see far_below_unit). The window of point i holds the
// values window_around(i, before, after, values.size()).
std::vector<std::pair<std::size_t, std::size_t>> runs_far_below(std::span<const double> values, std::size_t first,
                                                                std::size_t last, std::size_t before,
                                                                std::size_t after, int e);

}  // namespace rovezi_rador::internal
