#pragma once
// Communities of an undirected graph by label propagation: every node in turn
// adopts the label most frequent among its neighbours. Deterministic: nodes in
// ascending id order, ties to the smaller label.
#include <cstdint>
#include <limits>
#include <vector>

#include "ondrel_graph/graph.hpp"

namespace ondrel_graph::community {

// The label of a dead slot.
inline constexpr NodeId kNoLabel = std::numeric_limits<NodeId>::max();

struct Communities {
  // One per slot: the id of a live node for live nodes, kNoLabel for dead slots.
  std::vector<NodeId> labels;
  // Distinct labels among the live nodes.
  std::uint64_t count = 0;
};

// Each live node starts with its own id. A pass visits the live nodes with a
// non-empty list, counts the current labels of their neighbours (a self loop
// counts the node's own label once) and sets the winner (largest count,
// smallest label on ties) at once, so later nodes of the same pass see it.
// Passes run until one changes nothing or max_iter have run (none for 0).
Communities label_propagation(const Graph& g, std::uint64_t max_iter);

}  // namespace ondrel_graph::community
