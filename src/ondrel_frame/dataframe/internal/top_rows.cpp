#include "ondrel_frame/dataframe/internal/top_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/sort.hpp"
#include "ondrel_frame/series/text.hpp"

namespace ondrel_frame::dataframe::order {
namespace {

using series::Series;

// The ordered-bits key of every candidate row of one key column, false
// for a key the partial order cannot take (not a number column, or a NaN).
// "null" follows every number text: last ascending, first descending.
template <class T>
bool order_keys(const Series<T>& s, bool asc, const std::vector<std::size_t>* rows, std::size_t n,
                std::uint64_t* out, std::size_t stride) {
  const bool has_nulls = s.null_count() > 0;
  const T* d = s.data.data();
  bool nan = false;
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t i = rows ? (*rows)[p] : p;
    std::uint64_t key;
    if (has_nulls && s.is_null(i)) {
      key = asc ? ~std::uint64_t{0} : 0;
    } else {
      double v;
      if constexpr (std::is_same_v<T, float>)
        v = *series::text::parse_number(series::text::display(d[i]));
      else
        v = static_cast<double>(d[i]);
      nan |= std::isnan(v);
      key = asc ? base::sort::ordered_bits(v) : ~base::sort::ordered_bits(v);
    }
    out[p * stride] = key;
  }
  return !nan;
}

}  // namespace

std::optional<std::vector<std::size_t>> top_rows(std::span<const SortKey> order,
                                                 const std::vector<std::size_t>* rows, std::size_t n,
                                                 std::size_t limit) {
  const std::size_t m = order.size();
  std::vector<std::uint64_t> keys(n * m);
  for (std::size_t k = 0; k < m; ++k) {
    bool usable = false;
    const bool numeric = series::visit_numeric(*order[k].column, [&](const auto& s) {
      usable = order_keys(s, order[k].ascending, rows, n, keys.data() + k, m);
    });
    if (!numeric || !usable) return std::nullopt;
  }
  const std::uint64_t* kp = keys.data();
  // Positions ascending, so a later row never beats an equal earlier one.
  const auto less = [kp, m](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < m; ++k) {
      const std::uint64_t x = kp[a * m + k], y = kp[b * m + k];
      if (x != y) return x < y;
    }
    return a < b;
  };
  std::vector<std::size_t> heap;  // a max-heap: its front is the worst row kept
  heap.reserve(limit);
  std::size_t p = 0;
  for (; p < n && heap.size() < limit; ++p) {
    heap.push_back(p);
    std::push_heap(heap.begin(), heap.end(), less);
  }
  if (limit > 0) {
    if (m == 1) {
      std::uint64_t worst = kp[heap.front()];
      for (; p < n; ++p) {
        if (kp[p] >= worst) continue;
        std::pop_heap(heap.begin(), heap.end(), less);
        heap.back() = p;
        std::push_heap(heap.begin(), heap.end(), less);
        worst = kp[heap.front()];
      }
    } else {
      for (; p < n; ++p) {
        if (!less(p, heap.front())) continue;
        std::pop_heap(heap.begin(), heap.end(), less);
        heap.back() = p;
        std::push_heap(heap.begin(), heap.end(), less);
      }
    }
  }
  std::sort_heap(heap.begin(), heap.end(), less);
  if (rows)
    for (std::size_t& q : heap) q = (*rows)[q];
  return heap;
}

}  // namespace ondrel_frame::dataframe::order
