#pragma once
// Maximum flow between two nodes of a directed graph by shortest augmenting
// paths on dense matrices (edge weights are the capacities), and maximum
// matching of a bipartite graph given as a list of pairs, by layered
// augmenting paths.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ondrel_graph/digraph.hpp"

namespace ondrel_graph::flow {

struct FlowResult {
  // The sum of the bottlenecks of every augmenting path, in the order found.
  double flow_value = 0.0;
  // n x n row-major net flows, entry u * n + v from u to v; skew-symmetric.
  std::vector<double> flow;
  std::size_t n = 0;
  double at(std::size_t u, std::size_t v) const noexcept { return flow[u * n + v]; }
  // (u, v, flow) for every entry strictly above 0 (NaN is not), row-major:
  // each pair with a net flow once, in the direction of the flow.
  std::vector<Edge> positive_flows() const;
};

// EmptyGraph for a graph without slots, then NodeNotFound for the source and
// then for the sink, then InvalidParameter ("sink") when they are the same
// node. Every search scans all slots as possible neighbours, ascending, so it
// also follows reverse residual capacity where there is no edge: n^2 work per
// search and two n x n matrices over every slot, dead ones included. Matrices
// beyond the memory budget raise base::MemoryLimit before any is allocated.
FlowResult max_flow(const DiGraph& g, NodeId source, NodeId sink);

using Pair = std::pair<NodeId, NodeId>;

struct Matching {
  // (left, right), one per matched left node, ascending left id.
  std::vector<Pair> pairs;
  std::uint64_t size = 0;
};

// Pairs (left, right) with left < left_size and right < right_size take part,
// in the given order (duplicates included); the others are dropped. Working
// memory follows the pairs that take part, not the two sizes. Never fails.
Matching bipartite_matching(std::uint64_t left_size, std::uint64_t right_size, std::span<const Pair> edges);

}  // namespace ondrel_graph::flow
