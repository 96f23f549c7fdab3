/*
 * Keeps a directed graph as two mirrored adjacency lists per slot: an edge u to v sits in out_[u]
 * under v and in in_[v] under u with the same weight, so every change touches both. out_, in_ and
 * alive_ have one entry per slot and grow together. Removed nodes leave a dead slot behind, so ids
 * never shift.
 */
#include "ondrel_graph/digraph.hpp"

#include <algorithm>

#include "ondrel_graph/error.hpp"
#include "ondrel_graph/internal/lists.hpp"

namespace ondrel_graph::digraph {

namespace in = ondrel_graph::internal;

DiGraph DiGraph::from_edges(std::span<const Edge> edges) {
  in::check_weights(edges);
  NodeId m = 0;
  for (const Edge& e : edges) m = std::max({m, e.u, e.v});
  const std::size_t slots = in::slots_through(m);
  DiGraph g;
  g.out_ = in::build_lists(slots, [&](auto&& sink) {
    for (const Edge& e : edges) sink(e.u, e.v, e.weight);
  });
  g.in_ = in::build_lists(slots, [&](auto&& sink) {
    for (const Edge& e : edges) sink(e.v, e.u, e.weight);
  });
  // No edge names the ids between used endpoints, yet they are live too: a single edge 0 to 3
  // gives four nodes.
  g.alive_.assign(slots, 1);
  g.node_count_ = slots;
  // Counted from the built lists, not from the input length, so edge_count_ agrees with what out_
  // holds.
  for (const in::List& list : g.out_) g.edge_count_ += list.size();
  return g;
}

void DiGraph::check(NodeId u) const {
  if (!is_valid(u)) throw GraphError::node_not_found(u);
}

// alive_ grows last; if any push throws, the earlier ones are undone and the three vectors keep
// equal length.
NodeId DiGraph::add_node() {
  const NodeId id = alive_.size();
  out_.emplace_back();
  try {
    in_.emplace_back();
    try {
      alive_.push_back(1);
    } catch (...) {
      in_.pop_back();
      throw;
    }
  } catch (...) {
    out_.pop_back();
    throw;
  }
  ++node_count_;
  return id;
}

void DiGraph::add_edge(NodeId u, NodeId v, double weight) {
  check(u);
  check(v);
  in::check_weight(weight);
  // Room is made in both lists before either changes, so a failed allocation cannot leave the edge
  // in only one.
  in::reserve_one(out_[u]);
  in::reserve_one(in_[v]);
  const bool added = in::put(out_[u], v, weight);
  in::put(in_[v], u, weight);
  if (added) ++edge_count_;
}

void DiGraph::remove_edge(NodeId u, NodeId v) {
  check(u);
  check(v);
  // Throws before in_ is touched, so a missing edge changes nothing.
  if (in::erase(out_[u], v) == 0) throw GraphError::edge_not_found(u, v);
  in::erase(in_[v], u);
  edge_count_ = in::saturating_sub(edge_count_, 1);
}

void DiGraph::remove_node(NodeId x) {
  check(x);
  in::List& outs = out_[x];
  in::List& ins = in_[x];
  for (const Neighbor& t : outs)
    if (t.id != x) in::erase(in_[t.id], x);
  for (const Neighbor& s : ins)
    if (s.id != x) in::erase(out_[s.id], x);
  // A self loop sits in both lists but is one edge.
  const bool loop = in::find(outs, x) < outs.size();
  // Both loops skip x itself, so the sizes still include a self loop twice. With x to x, x to a
  // and b to x, that is 2 + 2 - 1 = 3 edges.
  edge_count_ = in::saturating_sub(edge_count_, outs.size() + ins.size() - (loop ? 1 : 0));
  // Swapping with an empty list frees the storage, which clear() would keep.
  in::List().swap(outs);
  in::List().swap(ins);
  alive_[x] = 0;
  --node_count_;
}

std::vector<Neighbor> DiGraph::neighbors(NodeId u) const {
  check(u);
  return out_[u];
}

std::vector<Neighbor> DiGraph::in_neighbors(NodeId u) const {
  check(u);
  return in_[u];
}

std::uint64_t DiGraph::out_degree(NodeId u) const {
  check(u);
  return out_[u].size();
}

std::uint64_t DiGraph::in_degree(NodeId u) const {
  check(u);
  return in_[u].size();
}

bool DiGraph::has_edge(NodeId u, NodeId v) const {
  check(u);
  check(v);
  return in::find(out_[u], v) < out_[u].size();
}

double DiGraph::get_weight(NodeId u, NodeId v) const {
  check(u);
  check(v);
  const in::List& list = out_[u];
  std::size_t i = in::find(list, v);
  if (i == list.size()) throw GraphError::edge_not_found(u, v);
  return list[i].weight;
}

std::vector<NodeId> DiGraph::node_ids() const {
  std::vector<NodeId> ids;
  ids.reserve(node_count_);
  for (NodeId u = 0; u < alive_.size(); ++u)
    if (alive_[u]) ids.push_back(u);
  return ids;
}

std::vector<Edge> DiGraph::edges() const {
  std::vector<Edge> out;
  out.reserve(edge_count_);
  // Dead slots need no test here, since remove_node empties their lists.
  for (NodeId u = 0; u < alive_.size(); ++u)
    for (const Neighbor& n : out_[u]) out.push_back(Edge{u, n.id, n.weight});
  return out;
}

}  // namespace ondrel_graph::digraph
