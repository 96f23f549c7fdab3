#include "ondrel_graph/mst.hpp"

#include <numeric>

#include "base/cancel.hpp"
#include "base/sort.hpp"
#include "ondrel_graph/heap.hpp"

namespace ondrel_graph::mst {

UnionFind::UnionFind(std::size_t n) : parent_(n), rank_(n, 0) {
  std::iota(parent_.begin(), parent_.end(), NodeId{0});
}

NodeId UnionFind::find(NodeId x) noexcept {
  NodeId root = x;
  while (parent_[root] != root) root = parent_[root];
  while (parent_[x] != root) {
    const NodeId next = parent_[x];
    parent_[x] = root;
    x = next;
  }
  return root;
}

bool UnionFind::unite(NodeId a, NodeId b) noexcept {
  const NodeId ra = find(a);
  const NodeId rb = find(b);
  if (ra == rb) return false;
  if (rank_[ra] == rank_[rb]) {
    parent_[rb] = ra;
    ++rank_[ra];
  } else if (rank_[ra] > rank_[rb]) {
    parent_[rb] = ra;
  } else {
    parent_[ra] = rb;
  }
  return true;
}

namespace {

// A candidate edge into the tree: its weight (the heap key), the node it
// reaches and the tree node it leaves from.
struct Candidate {
  double distance;
  NodeId target;
  NodeId source;
};

}  // namespace

SpanningForest prim(const Graph& g) {
  SpanningForest out;
  const std::size_t slots = g.slot_count();
  std::vector<std::uint8_t> in_tree(slots, 0);
  heap::BasicMinHeap<Candidate> queue;
  base::CancelCounter cancel;
  auto take = [&](NodeId u) {
    in_tree[u] = 1;
    cancel.add(g.adjacency(u).size() + 1);
    for (const Neighbor& e : g.adjacency(u))
      if (!in_tree[e.id]) queue.push({e.weight, e.id, u});
  };
  for (NodeId root = 0; root < slots; ++root) {
    cancel.add();
    if (!g.alive(root) || in_tree[root]) continue;
    take(root);
    while (!queue.empty()) {
      cancel.add();
      const Candidate c = queue.pop();
      if (in_tree[c.target]) continue;  // reached more cheaply since it was pushed
      out.edges.push_back({c.source, c.target, c.distance});
      take(c.target);
      out.total += c.distance;
    }
  }
  return out;
}

SpanningForest kruskal(const Graph& g) {
  SpanningForest out;
  const std::vector<Edge> listing = g.edges();
  // Each union walks parent links at random through memory: the host is
  // asked every few thousand edges.
  base::CancelCounter cancel(std::uint64_t{1} << 14);
  std::vector<double> weights;
  weights.reserve(listing.size());
  for (const Edge& e : listing) {
    cancel.add();
    weights.push_back(e.weight);
  }
  const std::vector<std::size_t> order = base::sort::stable_order(weights, true);
  UnionFind sets(g.slot_count());
  for (std::size_t i : order) {
    cancel.add();
    const Edge& e = listing[i];
    if (sets.unite(e.u, e.v)) {
      out.edges.push_back(e);
      out.total += e.weight;
    }
  }
  return out;
}

}  // namespace ondrel_graph::mst
