#pragma once
// Breadth- and depth-first visiting orders from a start node, on the
// undirected graph or along the out-edges of a directed one, and Kahn's
// topological order of a directed graph. Weights play no part.
#include <vector>

#include "ondrel_graph/digraph.hpp"
#include "ondrel_graph/graph.hpp"

namespace ondrel_graph::traversal {

// The start first, then every node reachable from it once, in the order it
// leaves a first-in-first-out queue (nodes are queued in list order).
// NodeNotFound for an invalid start.
std::vector<NodeId> bfs(const Graph& g, NodeId start);
std::vector<NodeId> bfs_directed(const DiGraph& g, NodeId start);

// The preorder of a depth-first search that tries the neighbours in list
// order, run with an explicit stack (no recursion, so long paths are fine).
std::vector<NodeId> dfs(const Graph& g, NodeId start);
std::vector<NodeId> dfs_directed(const DiGraph& g, NodeId start);

// Every live id: the sources queued in ascending order, each node released
// after its last predecessor. CycleDetected when some nodes are never released
// (a self loop counts as a cycle).
std::vector<NodeId> topological_sort(const DiGraph& g);

}  // namespace ondrel_graph::traversal
