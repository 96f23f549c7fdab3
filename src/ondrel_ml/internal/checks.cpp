#include "ondrel_ml/internal/checks.hpp"


#include <algorithm>
#include <iterator>
#include <limits>
#include <new>
#include <set>
#include <string>

#include "base/memory.hpp"
#include "base/sort.hpp"
#include "ondrel_ml/internal/bits_map.hpp"

namespace ondrel_ml::internal {

std::vector<double> label_set(std::span<const double> labels) {
  // Kept labels lie at least the tolerance apart, so a label within the
  // tolerance of any kept one is within it of its nearest kept neighbour:
  // an ordered set answers what a scan of every kept label would, and the
  // exact-value cache skips even that for a label seen before.
  std::vector<double> kept;
  std::set<double> ordered;
  BitsMap seen;
  for (double a : labels) {
    if (std::isnan(a)) {
      kept.push_back(a);
      continue;
    }
    if (seen.find(a)) continue;
    seen.insert(a, 0);
    auto it = ordered.lower_bound(a);
    if (it != ordered.end() && same_label(*it, a)) continue;
    if (it != ordered.begin() && same_label(*std::prev(it), a)) continue;
    ordered.insert(it, a);
    kept.push_back(a);
  }
  const std::vector<std::size_t> order = base::sort::stable_order(kept, true);
  std::vector<double> classes;
  classes.reserve(kept.size());
  for (std::size_t i : order) classes.push_back(kept[i]);
  return classes;
}

std::size_t find_class(std::span<const double> classes, double x) noexcept {
  if (std::isnan(x)) return npos;
  const std::size_t k = classes.size();
  // Within the ordered prefix, the classes within the tolerance of x form one
  // run around x's insertion point; the first class of that run is the answer.
  const auto begin = classes.begin();
  const std::size_t at = static_cast<std::size_t>(std::lower_bound(begin, begin + static_cast<std::ptrdiff_t>(k), x) - begin);
  std::size_t j = at;
  while (j > 0 && same_label(classes[j - 1], x)) --j;
  if (j < at) return j;
  if (at < k && same_label(classes[at], x)) return at;
  return npos;
}

void require_no_nan(const Tensor<double>& x) {
  const std::span<const double> v = x.data();
  // Blocks are tested with a branch-free reduction; only a block that holds a
  // NaN is searched for its first one.
  constexpr std::size_t kBlock = 4096;
  base::CancelCounter cancel;
  for (std::size_t b = 0; b < v.size(); b += kBlock) {
    const std::size_t e = std::min(v.size(), b + kBlock);
    cancel.add(e - b);
    bool any = false;
    for (std::size_t i = b; i < e; ++i) any |= std::isnan(v[i]);
    if (!any) continue;
    std::size_t i = b;
    while (!std::isnan(v[i])) ++i;
    const std::size_t p = x.ndim() >= 2 && x.shape()[1] > 0 ? x.shape()[1] : 1;
    throw MlError::refused("X contains NaN at row " + std::to_string(i / p) + ", column " + std::to_string(i % p));
  }
}

std::size_t holdable_limit(std::size_t elem_size) noexcept {
  if (elem_size == 0) elem_size = 1;
  return static_cast<std::size_t>(base::memory_budget() / elem_size);
}

void require_holdable(std::size_t count, std::size_t elem_size) {
  base::require_memory(base::bytes_for(count, elem_size), "an array of " + std::to_string(count) + " items");
}

void require_rounds_held(std::uint64_t rounds, std::uint64_t trees_per_round, std::uint64_t min_tree_bytes) {
  base::require_memory(base::bytes_for(rounds, base::bytes_for(trees_per_round, min_tree_bytes)),
                       "a boosted model of " + std::to_string(rounds) + " rounds of " + std::to_string(trees_per_round) +
                           (trees_per_round == 1 ? " tree" : " trees"));
}

}  // namespace ondrel_ml::internal
