#pragma once
// Adjacency-list helpers shared by the two graph types.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/memory.hpp"
#include "ondrel_graph/error.hpp"
#include "ondrel_graph/graph.hpp"

namespace ondrel_graph::internal {

using List = std::vector<Neighbor>;

// The slot count that holds ids 0 to m. An id at the top of the range would
// wrap the count to 0, and a count the lists cannot be sized to is no better.
// Each slot costs its list, its live flag and the three counters of
// build_lists while the lists are built; a count beyond the process's memory
// is refused (MemoryError) before any of them is allocated.
// The count of the top id itself (2^64) is past any budget and has no
// 64-bit value, so it saturates and is named in words.
inline std::size_t slots_through(NodeId m) {
  constexpr NodeId limit = std::numeric_limits<std::ptrdiff_t>::max() / sizeof(List);
  const std::uint64_t slots = base::bytes_plus(m, 1);
  const std::string count = m == std::numeric_limits<NodeId>::max() ? "2^64" : std::to_string(slots);
  const std::uint64_t bytes =
      m >= limit ? UINT64_MAX : base::bytes_for(slots, sizeof(List) + 1 + 3 * sizeof(std::size_t));
  base::require_memory(bytes, "a graph of " + count + " node slots");
  return static_cast<std::size_t>(slots);
}

// A NaN weight has no order against any path length, so the algorithms
// would each treat it their own way: refused when the edge is added.
inline void check_weight(double weight) {
  if (std::isnan(weight)) throw GraphError::invalid_parameter("weight", "must not be NaN");
}
template <class Edges>
void check_weights(const Edges& edges) {
  for (const auto& e : edges) check_weight(e.weight);
}

// The position of the entry for id in list, or list.size() when there is none.
inline std::size_t find(const List& list, NodeId id) noexcept {
  std::size_t i = 0;
  while (i < list.size() && list[i].id != id) ++i;
  return i;
}

// Room for one more entry, taken before anything changes so that a failed
// allocation leaves the graph as it was.
inline void reserve_one(List& list) {
  if (list.size() == list.capacity()) list.reserve(std::max<std::size_t>(4, list.size() * 2));
}

// Replaces the weight of the entry for id, or appends (id, weight) when there
// is none (room reserved beforehand); true when it appended.
inline bool put(List& list, NodeId id, double weight) noexcept {
  std::size_t i = find(list, id);
  if (i < list.size()) {
    list[i].weight = weight;
    return false;
  }
  list.push_back(Neighbor{id, weight});
  return true;
}

// Removes every entry for id, closing the gap; the number removed.
inline std::size_t erase(List& list, NodeId id) noexcept {
  auto it = std::remove_if(list.begin(), list.end(), [id](const Neighbor& n) { return n.id == id; });
  auto removed = static_cast<std::size_t>(list.end() - it);
  list.erase(it, list.end());
  return removed;
}

inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// Builds the lists of `slots` slots from a stream of entries (owner, neighbour,
// weight) given in insertion order, as adding them one by one would: one entry
// per neighbour, at the place of its first appearance, with the weight of its
// last. emit(sink) calls sink(owner, neighbour, weight) for every entry in
// order; it runs twice (count, then fill). Linear in slots plus entries, where
// adding one by one scans a list per entry.
template <class Emit>
std::vector<List> build_lists(std::size_t slots, Emit&& emit) {
  std::vector<std::size_t> counts(slots, 0);
  emit([&](NodeId owner, NodeId, double) { ++counts[owner]; });
  std::vector<List> lists(slots);
  for (std::size_t s = 0; s < slots; ++s) lists[s].reserve(counts[s]);
  counts = {};
  emit([&](NodeId owner, NodeId other, double w) { lists[owner].push_back(Neighbor{other, w}); });

  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> owner_of(slots, none), position(slots, 0);
  for (std::size_t s = 0; s < slots; ++s) {
    List& list = lists[s];
    std::size_t kept = 0;
    for (const Neighbor& e : list) {
      const auto other = static_cast<std::size_t>(e.id);
      if (owner_of[other] == s) {
        list[position[other]].weight = e.weight;
      } else {
        owner_of[other] = s;
        position[other] = kept;
        list[kept++] = e;
      }
    }
    list.resize(kept);
  }
  return lists;
}

}  // namespace ondrel_graph::internal
