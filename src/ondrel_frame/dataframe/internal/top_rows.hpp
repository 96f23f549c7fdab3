#pragma once
// The first rows of a stable sort without sorting every row. Sorting by
// several keys means stable sorts applied last key first: rows in order of
// their keys in turn, then of position. A number key reads each cell as a
// double (an f32 through its shortest text); "null" follows every number
// text, so null rows come last ascending and first descending. Without NaN
// that order is a strict weak order on (keys, position), and a bounded heap
// of the `limit` least rows finds them in one pass over the rows.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "ondrel_frame/series/series.hpp"

namespace ondrel_frame::dataframe::order {

struct SortKey {
  const series::AnySeries* column;
  bool ascending;
};

// The first `limit` rows (fewer when there are fewer) in the order above,
// among the candidate rows `rows` (every row 0 .. n-1 when null; n is the
// number of candidates). Nothing when a key is not a number column or holds
// a NaN among the candidates: the sort's comparison is then not transitive
// and only the full sort defines the order.
std::optional<std::vector<std::size_t>> top_rows(std::span<const SortKey> order,
                                                 const std::vector<std::size_t>* rows, std::size_t n,
                                                 std::size_t limit);

}  // namespace ondrel_frame::dataframe::order
