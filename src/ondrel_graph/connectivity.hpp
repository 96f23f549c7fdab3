#pragma once
// Connectedness and components. Every component list is canonical: ids
// ascending inside each component, components ordered by their smallest id,
// every live node in exactly one component, dead slots never listed.
#include <vector>

#include "ondrel_graph/digraph.hpp"
#include "ondrel_graph/graph.hpp"

namespace ondrel_graph::connectivity {

using Components = std::vector<std::vector<NodeId>>;

// True for at most one live node; otherwise whether a breadth-first search
// from the smallest live id reaches every live node.
bool is_connected(const Graph& g);
Components connected_components(const Graph& g);
// The components with edge directions ignored.
Components weakly_connected_components(const DiGraph& g);
// Kosaraju's method, both passes with explicit stacks.
Components strongly_connected_components(const DiGraph& g);
// True for fewer than two live nodes (nothing to separate, and no search is
// run); otherwise whether there is exactly one strongly connected component.
bool is_strongly_connected(const DiGraph& g);

}  // namespace ondrel_graph::connectivity
