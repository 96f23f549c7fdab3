/*
 * Walks a graph from a checked start node, or orders a whole directed graph by its edges. The
 * public searches differ only in the adjacency accessor they pass to a shared routine. Per-node
 * state lives in arrays indexed by id, so they span every slot, not just the live nodes.
 */
#include "ondrel_graph/traversal.hpp"

#include <cstdint>

#include "base/cancel.hpp"
#include "ondrel_graph/error.hpp"
#include "ondrel_graph/internal/search.hpp"

namespace ondrel_graph::traversal {

namespace in = ondrel_graph::internal;

namespace {

template <class Lists>
std::vector<NodeId> depth_first(std::size_t slots, NodeId start, Lists lists) {
  std::vector<std::uint8_t> visited(slots, 0);
  std::vector<NodeId> order;
  std::vector<NodeId> stack{start};
  base::CancelCounter cancel;
  while (!stack.empty()) {
    cancel.add();
    const NodeId u = stack.back();
    stack.pop_back();
    // Nodes are marked when popped, not when pushed, so one can be stacked twice. With edges 0-1,
    // 0-2 and 1-2, node 1 pushes 2 again and the older copy is dropped here.
    if (visited[u]) continue;
    visited[u] = 1;
    order.push_back(u);
    const auto list = lists(u);
    cancel.add(list.size());
    // Pushed in reverse so that the first neighbour in the list is popped first.
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if (!visited[it->id]) stack.push_back(it->id);
  }
  return order;
}

}  // namespace

std::vector<NodeId> bfs(const Graph& g, NodeId start) {
  g.check(start);
  std::vector<std::uint8_t> visited(g.slot_count(), 0);
  return in::breadth_first(visited, start, [&](NodeId u) { return g.adjacency(u); });
}

std::vector<NodeId> bfs_directed(const DiGraph& g, NodeId start) {
  g.check(start);
  std::vector<std::uint8_t> visited(g.slot_count(), 0);
  return in::breadth_first(visited, start, [&](NodeId u) { return g.out_adjacency(u); });
}

std::vector<NodeId> dfs(const Graph& g, NodeId start) {
  g.check(start);
  return depth_first(g.slot_count(), start, [&](NodeId u) { return g.adjacency(u); });
}

std::vector<NodeId> dfs_directed(const DiGraph& g, NodeId start) {
  g.check(start);
  return depth_first(g.slot_count(), start, [&](NodeId u) { return g.out_adjacency(u); });
}

std::vector<NodeId> topological_sort(const DiGraph& g) {
  const std::size_t slots = g.slot_count();
  std::vector<std::uint64_t> remaining(slots, 0);
  // The result doubles as the queue: nodes leave it in the order they entered.
  std::vector<NodeId> order;
  order.reserve(g.node_count());
  for (NodeId u = 0; u < slots; ++u) {
    if (!g.alive(u)) continue;
    remaining[u] = g.in_adjacency(u).size();
    if (remaining[u] == 0) order.push_back(u);
  }
  base::CancelCounter cancel;
  // The size is read again on each pass because the loop body appends to the list.
  for (std::size_t head = 0; head < order.size(); ++head) {
    const auto list = g.out_adjacency(order[head]);
    cancel.add(list.size() + 1);
    for (const Neighbor& t : list)
      if (--remaining[t.id] == 0) order.push_back(t.id);
  }
  // Nodes on a cycle, or reachable from one, never drop to zero: 0->1, 1->2, 2->1 yields only node
  // 0, and 1 < 3.
  if (order.size() < g.node_count()) throw GraphError::cycle_detected();
  return order;
}

}  // namespace ondrel_graph::traversal
