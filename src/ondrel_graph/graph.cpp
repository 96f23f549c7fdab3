/*
 * Stores an undirected weighted graph as one adjacency list per slot: an edge between two
 * different nodes has an entry in both lists, a self loop has one. Changes keep both sides, the
 * live flags and the cached counts in step, so a query about an edge reads a single list. Ids
 * passed in go through check before they index lists_, which does no bounds check itself.
 */
#include "ondrel_graph/graph.hpp"

#include <algorithm>

#include "base/cancel.hpp"
#include "ondrel_graph/error.hpp"
#include "ondrel_graph/internal/lists.hpp"

namespace ondrel_graph::graph {

namespace in = ondrel_graph::internal;

Graph Graph::from_edges(std::span<const Edge> edges) {
  in::check_weights(edges);
  NodeId m = 0;
  for (const Edge& e : edges) m = std::max({m, e.u, e.v});
  const std::size_t slots = in::slots_through(m);
  Graph g;
  g.lists_ = in::build_lists(slots, [&](auto&& sink) {
    for (const Edge& e : edges) {
      sink(e.u, e.v, e.weight);
      if (e.u != e.v) sink(e.v, e.u, e.weight);
    }
  });
  g.alive_.assign(slots, 1);
  g.node_count_ = slots;
  // Each edge is an entry at its smaller end (a self loop is its only entry).
  for (std::size_t u = 0; u < slots; ++u)
    for (const Neighbor& n : g.lists_[u]) g.edge_count_ += n.id >= u;
  return g;
}

void Graph::check(NodeId u) const {
  if (!is_valid(u)) throw GraphError::node_not_found(u);
}

NodeId Graph::add_node() {
  const NodeId id = alive_.size();
  lists_.emplace_back();
  // lists_ and alive_ must stay the same length, so a failed second append undoes the first.
  try {
    alive_.push_back(1);
  } catch (...) {
    lists_.pop_back();
    throw;
  }
  ++node_count_;
  return id;
}

void Graph::add_edge(NodeId u, NodeId v, double weight) {
  check(u);
  check(v);
  in::check_weight(weight);
  in::List& at_u = lists_[u];
  in::List& at_v = lists_[v];
  // Both lists get their room before either is written, since put is noexcept and a failure
  // between the two writes would leave a one-sided edge.
  in::reserve_one(at_u);
  if (u != v) in::reserve_one(at_v);
  const bool added = in::put(at_u, v, weight);
  if (u != v) in::put(at_v, u, weight);
  if (added) ++edge_count_;
}

void Graph::remove_edge(NodeId u, NodeId v) {
  check(u);
  check(v);
  if (in::erase(lists_[u], v) == 0) throw GraphError::edge_not_found(u, v);
  if (u != v) in::erase(lists_[v], u);
  edge_count_ = in::saturating_sub(edge_count_, 1);
}

void Graph::remove_node(NodeId x) {
  check(x);
  in::List& list = lists_[x];
  // The self loop entry is skipped because erasing it would modify the list being walked.
  for (const Neighbor& n : list)
    if (n.id != x) in::erase(lists_[n.id], x);
  // Must precede the swap, which empties list. With neighbours 1, 2 and x itself, three edges go.
  edge_count_ = in::saturating_sub(edge_count_, list.size());
  // Swapping with a temporary also releases the capacity, which clear() would keep.
  in::List().swap(list);
  alive_[x] = 0;
  --node_count_;
}

std::vector<Neighbor> Graph::neighbors(NodeId u) const {
  check(u);
  return lists_[u];
}

std::uint64_t Graph::degree(NodeId u) const {
  check(u);
  return lists_[u].size();
}

bool Graph::has_edge(NodeId u, NodeId v) const {
  check(u);
  check(v);
  return in::find(lists_[u], v) < lists_[u].size();
}

double Graph::get_weight(NodeId u, NodeId v) const {
  check(u);
  check(v);
  const in::List& list = lists_[u];
  std::size_t i = in::find(list, v);
  if (i == list.size()) throw GraphError::edge_not_found(u, v);
  return list[i].weight;
}

std::vector<NodeId> Graph::node_ids() const {
  std::vector<NodeId> ids;
  ids.reserve(node_count_);
  for (NodeId u = 0; u < alive_.size(); ++u)
    if (alive_[u]) ids.push_back(u);
  return ids;
}

std::vector<Edge> Graph::edges() const {
  std::vector<Edge> out;
  out.reserve(edge_count_);
  base::CancelCounter cancel;
  for (NodeId u = 0; u < alive_.size(); ++u) {
    cancel.add(lists_[u].size() + 1);
    // Edge 2-5 is in both lists but is written only from slot 2. Dead slots have empty lists, so
    // they need no test.
    for (const Neighbor& n : lists_[u])
      if (n.id >= u) out.push_back(Edge{u, n.id, n.weight});
  }
  return out;
}

}  // namespace ondrel_graph::graph
