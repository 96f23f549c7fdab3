#pragma once
// Stable ordering of f64 keys, shared by every library that sorts rows by a
// number: one radix sort on order-preserving bit patterns, NaN keys set apart
// at the end.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace base::sort {

// Bits of a non-NaN double whose unsigned order is the numeric order, with -0
// and 0 made equal.
inline std::uint64_t ordered_bits(double d) noexcept {
  if (d == 0.0) d = 0.0;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  return (bits & kSign) ? ~bits : (bits | kSign);
}

// Sorts `keys` ascending by a least-significant-digit radix sort, moving
// `rows` along with them; equal keys keep their order. Both have one entry
// per row.
void radix_sort(std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& rows);

// Positions of `keys` in ascending (or descending) numeric order, equal keys
// (-0 and 0 included) in position order; the positions of NaN keys follow, in
// position order, whichever the direction.
std::vector<std::size_t> stable_order(std::span<const double> keys, bool ascending);

}  // namespace base::sort
