#pragma once
// Minimum spanning forests of an undirected graph, by Prim's and by Kruskal's
// method, one tree per connected part, and the disjoint-set structure behind
// Kruskal's.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ondrel_graph/graph.hpp"

namespace ondrel_graph::mst {

// The accepted edges in the order the method accepted them, and the sum of
// their weights added in that order from 0.
struct SpanningForest {
  std::vector<Edge> edges;
  double total = 0.0;
};

// Trees in the order of their lowest live id, each grown completely from that
// id before the next starts; candidates leave the queue by weight alone (the
// heap of heap.hpp). Each edge is written (node already in the tree, new node).
SpanningForest prim(const Graph& g);

// The `edges` listing sorted by weight (stable, equal weights in listing
// order, -0 equal to 0, NaN weights after every number), every edge examined
// in turn; each accepted edge is written smaller id first.
SpanningForest kruskal(const Graph& g);

// Disjoint sets over the members 0 to n - 1. find and unite expect members
// below n.
class UnionFind {
 public:
  explicit UnionFind(std::size_t n);

  // The root of x's set; every member on the way there is re-pointed at the
  // root (full path compression), without recursion.
  NodeId find(NodeId x) noexcept;
  // True when a and b were in different sets, now merged: the root of the
  // lower rank goes under the other; on equal ranks b's root goes under a's,
  // whose rank grows by one. False, and nothing but path compression, when
  // they already share a set.
  bool unite(NodeId a, NodeId b) noexcept;

  NodeId parent(NodeId x) const noexcept { return parent_[x]; }
  std::uint64_t rank(NodeId x) const noexcept { return rank_[x]; }
  std::size_t size() const noexcept { return parent_.size(); }

 private:
  std::vector<NodeId> parent_;
  std::vector<std::uint64_t> rank_;
};

}  // namespace ondrel_graph::mst
