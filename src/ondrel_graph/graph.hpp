#pragma once
// The undirected weighted graph over dense node ids. Slot k holds node k; ids
// are issued from 0 in creation order and never reused, so a removed node
// leaves a dead slot that every list and count skips.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ondrel_graph::graph {

using NodeId = std::uint64_t;

// One entry of an adjacency list: the node at the other end and the weight.
struct Neighbor {
  NodeId id;
  double weight;
};

// One edge as a triple (u, v, weight).
struct Edge {
  NodeId u;
  NodeId v;
  double weight;
};

class Graph {
 public:
  Graph() = default;

  // Slots 0 to the largest endpoint (one live node for an empty list), then
  // every triple added in order. A NaN weight is refused (InvalidParameter
  // `weight`) before anything is built; a slot count that cannot be held
  // raises base::MemoryLimit.
  static Graph from_edges(std::span<const Edge> edges);

  // The new id: the slot count before the call.
  NodeId add_node();
  // Adds the edge, or replaces the weight of the existing one in place on both
  // sides. Checks u, then v (NodeNotFound), then refuses a NaN weight
  // (InvalidParameter `weight`).
  void add_edge(NodeId u, NodeId v, double weight);
  // EdgeNotFound with (u, v) when they are not adjacent; nothing changes then.
  void remove_edge(NodeId u, NodeId v);
  // Removes the node and every edge at it; its slot stays, dead.
  void remove_node(NodeId x);

  // Copies of the list of u, in the order the edges were first added.
  std::vector<Neighbor> neighbors(NodeId u) const;
  // The number of entries of u's list (a self loop counts once).
  std::uint64_t degree(NodeId u) const;
  // NodeNotFound for an invalid u or v rather than false.
  bool has_edge(NodeId u, NodeId v) const;
  double get_weight(NodeId u, NodeId v) const;
  // Live ids, ascending.
  std::vector<NodeId> node_ids() const;
  // Every edge once, smaller id first: by the smaller id, then by the position
  // of the larger one in the smaller one's list.
  std::vector<Edge> edges() const;

  std::uint64_t node_count() const noexcept { return node_count_; }
  std::uint64_t edge_count() const noexcept { return edge_count_; }

  // What the algorithms read: slots, flags and lists by id, unchecked.
  std::size_t slot_count() const noexcept { return alive_.size(); }
  bool alive(NodeId u) const noexcept { return alive_[u] != 0; }
  bool is_valid(NodeId u) const noexcept { return u < alive_.size() && alive_[u] != 0; }
  std::span<const Neighbor> adjacency(NodeId u) const noexcept { return lists_[u]; }
  std::span<const std::uint8_t> alive_flags() const noexcept { return alive_; }
  // NodeNotFound with u unless u is valid.
  void check(NodeId u) const;

 private:
  std::vector<std::vector<Neighbor>> lists_;
  std::vector<std::uint8_t> alive_;
  std::uint64_t node_count_ = 0;
  std::uint64_t edge_count_ = 0;
};

}  // namespace ondrel_graph::graph

namespace ondrel_graph {
using graph::Edge;
using graph::Graph;
using graph::Neighbor;
using graph::NodeId;
}  // namespace ondrel_graph
