#pragma once
// The directed weighted graph over dense node ids: an out list and an in list
// per slot, the same ids, slots and dead-slot rules as the undirected graph.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ondrel_graph/graph.hpp"

namespace ondrel_graph::digraph {

using graph::Edge;
using graph::Neighbor;
using graph::NodeId;

class DiGraph {
 public:
  DiGraph() = default;

  // Slots 0 to the largest endpoint (one live node for an empty list), then
  // every triple added in order as an edge from u to v. A NaN weight is
  // refused (InvalidParameter `weight`) before anything is built; a slot
  // count that cannot be held raises base::MemoryLimit.
  static DiGraph from_edges(std::span<const Edge> edges);

  NodeId add_node();
  // Adds the edge from u to v, or replaces its weight in place in both lists.
  // Checks u, then v (NodeNotFound), then refuses a NaN weight.
  void add_edge(NodeId u, NodeId v, double weight);
  // EdgeNotFound with (u, v) when there is no edge from u to v.
  void remove_edge(NodeId u, NodeId v);
  void remove_node(NodeId x);

  std::vector<Neighbor> neighbors(NodeId u) const;     // out-neighbours (target, weight)
  std::vector<Neighbor> in_neighbors(NodeId u) const;  // (source, weight)
  std::uint64_t out_degree(NodeId u) const;
  std::uint64_t in_degree(NodeId u) const;
  bool has_edge(NodeId u, NodeId v) const;
  double get_weight(NodeId u, NodeId v) const;
  std::vector<NodeId> node_ids() const;
  // Every edge: by source ascending, then in the source's out-list order.
  std::vector<Edge> edges() const;

  std::uint64_t node_count() const noexcept { return node_count_; }
  std::uint64_t edge_count() const noexcept { return edge_count_; }

  std::size_t slot_count() const noexcept { return alive_.size(); }
  bool alive(NodeId u) const noexcept { return alive_[u] != 0; }
  bool is_valid(NodeId u) const noexcept { return u < alive_.size() && alive_[u] != 0; }
  std::span<const Neighbor> out_adjacency(NodeId u) const noexcept { return out_[u]; }
  std::span<const Neighbor> in_adjacency(NodeId u) const noexcept { return in_[u]; }
  std::span<const std::uint8_t> alive_flags() const noexcept { return alive_; }
  void check(NodeId u) const;

 private:
  std::vector<std::vector<Neighbor>> out_, in_;
  std::vector<std::uint8_t> alive_;
  std::uint64_t node_count_ = 0;
  std::uint64_t edge_count_ = 0;
};

}  // namespace ondrel_graph::digraph

namespace ondrel_graph {
using digraph::DiGraph;
}  // namespace ondrel_graph
