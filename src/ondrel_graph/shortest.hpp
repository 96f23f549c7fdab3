#pragma once
// Single-source shortest paths by Dijkstra's and the Bellman-Ford method,
// all-pairs distances by Floyd-Warshall, and one path rebuilt from a
// single-source result. Each method has a form for the undirected graph and a
// `_directed` form that follows the out-edges; weights are path lengths.
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "ondrel_graph/digraph.hpp"
#include "ondrel_graph/graph.hpp"

namespace ondrel_graph::shortest {

// "No predecessor". No slot can carry this id: a graph never holds 2^64 slots.
inline constexpr NodeId kNoNode = std::numeric_limits<NodeId>::max();

struct ShortestPathResult {
  // One per slot: 0 for the source, +inf for unreachable nodes and dead slots.
  std::vector<double> distances;
  // One per slot: the node before this one on the path found, kNoNode for the
  // source, unreachable nodes and dead slots.
  std::vector<NodeId> predecessors;

  std::optional<NodeId> predecessor(NodeId v) const {
    NodeId p = predecessors[v];
    return p == kNoNode ? std::nullopt : std::optional<NodeId>(p);
  }

  // The path from source to target by the predecessors (its length may be
  // +inf), or nothing when the target has no predecessor (unreachable or
  // dead), or the walk back does not reach source.
  // NodeNotFound for a target at or beyond the slot count.
  std::optional<std::vector<NodeId>> path_to(NodeId source, NodeId target) const;
};

// A square table of distances over all slots, row-major: entry (i, j) is the
// distance from i to j, +inf where there is no path (dead slots throughout).
struct DistanceTable {
  std::size_t n = 0;
  std::vector<double> data;
  double at(std::size_t i, std::size_t j) const noexcept { return data[i * n + j]; }
};

// NodeNotFound for an invalid source; NegativeWeight on meeting a negative
// weight in the list of a node it settles (so only reachable ones count).
// A node reachable only by paths of infinite length (an edge of +inf, or
// lengths whose sum passes the largest double) has distance +inf and a
// predecessor, the first node that reached it.
// Predecessors change only on a strictly shorter path, so the order of the
// heap (heap.hpp) decides which of equal paths is reported.
ShortestPathResult dijkstra(const Graph& g, NodeId source);
ShortestPathResult dijkstra_directed(const DiGraph& g, NodeId source);

// One shortest path by Dijkstra's method: `dijkstra` from source (its errors
// first), then `path_to` target on its result.
std::optional<std::vector<NodeId>> shortest_path(const Graph& g, NodeId source, NodeId target);
std::optional<std::vector<NodeId>> shortest_path_directed(const DiGraph& g, NodeId source, NodeId target);

// Passes over the live nodes in ascending order, relaxing with the distances
// as already updated in the pass, until a pass changes nothing (at most one
// fewer than the live nodes); then NegativeCycle when an edge can still be
// relaxed. An undirected negative edge reachable from the source is a cycle.
ShortestPathResult bellman_ford(const Graph& g, NodeId source);
ShortestPathResult bellman_ford_directed(const DiGraph& g, NodeId source);

// The diagonal of a live node is 0 unless it has a self loop, which holds the
// loop's weight. Negative cycles are not reported: they show as negative
// entries. A table too large to allocate raises std::bad_alloc.
DistanceTable floyd_warshall(const Graph& g);
DistanceTable floyd_warshall_directed(const DiGraph& g);

}  // namespace ondrel_graph::shortest
