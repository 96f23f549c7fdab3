#pragma once
// The first rows of a stable sort without sorting every row. Sorting by
// several keys means stable sorts applied last key first: rows in order of
// their keys in turn, then of position. A number key reads each cell as a
// double (an f32 through its shortest text), except that integers compare
// exactly, even beyond 2^53; "null" follows every number text, so null rows
// come last ascending and first descending. On
// (keys, position) that order is a strict weak order, and a bounded heap of
// the `limit` least rows finds them in one pass over the rows. NaN keys
// (after every number, before null) are left to the full sort.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ondrel_frame/series/series.hpp"

namespace ondrel_frame::dataframe::order {

// Unsigned bits whose order is the numeric order of integers of type T.
template <class T>
constexpr std::uint64_t integer_order(T v) noexcept {
  if constexpr (static_cast<T>(-1) < T{0})
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) ^ (std::uint64_t{1} << 63);
  else
    return static_cast<std::uint64_t>(v);
}

struct SortKey {
  const series::AnySeries* column;
  bool ascending;
};

// The first `limit` rows (fewer when there are fewer) in the order above,
// among the candidate rows `rows` (every row 0 .. n-1 when null; n is the
// number of candidates). Nothing when a key is not a number column or holds
// a NaN among the candidates: the full sort orders those.
std::optional<std::vector<std::size_t>> top_rows(std::span<const SortKey> order,
                                                 const std::vector<std::size_t>* rows, std::size_t n,
                                                 std::size_t limit);

namespace kernel {
// Rows are passed over a block at a time in the scan for the least rows.
inline constexpr std::size_t kSkipBlock = 64;
// The first block start b = q + j * kSkipBlock (b + kSkipBlock <= n) whose
// rows hold one that is not at or after `w` in the given direction (below w
// ascending, above it descending) or is NaN; else the first b with
// b + kSkipBlock > n, where fewer than a block of rows remain.
std::size_t skip_not_before(const double* x, std::size_t q, std::size_t n, double w, bool ascending);
// The forms it picks from; call the vector form only when have_avx2().
std::size_t skip_not_before_baseline(const double* x, std::size_t q, std::size_t n, double w, bool ascending);
std::size_t skip_not_before_avx2(const double* x, std::size_t q, std::size_t n, double w, bool ascending);
bool have_avx2() noexcept;
}  // namespace kernel

}  // namespace ondrel_frame::dataframe::order
