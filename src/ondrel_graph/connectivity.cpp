#include "ondrel_graph/connectivity.hpp"

#include <cstdint>
#include <limits>

#include "base/cancel.hpp"
#include "ondrel_graph/internal/search.hpp"

namespace ondrel_graph::connectivity {

namespace in = ondrel_graph::internal;

namespace {

constexpr std::size_t kUnlabelled = std::numeric_limits<std::size_t>::max();

// The canonical list from one label per live slot: walking the ids in
// ascending order meets each component first at its smallest id and lists its
// members ascending, which is what sorting inside and then by first id gives.
Components canonical(std::span<const std::uint8_t> alive, const std::vector<std::size_t>& label,
                     std::size_t count) {
  std::vector<std::size_t> sizes(count, 0);
  for (std::size_t u = 0; u < alive.size(); ++u)
    if (alive[u]) ++sizes[label[u]];
  std::vector<std::size_t> slot(count, kUnlabelled);
  Components out;
  out.reserve(count);
  for (std::size_t u = 0; u < alive.size(); ++u) {
    if (!alive[u]) continue;
    std::size_t& s = slot[label[u]];
    if (s == kUnlabelled) {
      s = out.size();
      out.emplace_back().reserve(sizes[label[u]]);
    }
    out[s].push_back(u);
  }
  return out;
}

// Components by breadth-first searches from each unvisited live id in turn.
template <class Lists>
Components breadth_first_components(std::span<const std::uint8_t> alive, Lists&& lists) {
  const std::size_t slots = alive.size();
  std::vector<std::uint8_t> visited(slots, 0);
  std::vector<std::size_t> label(slots, kUnlabelled);
  std::size_t count = 0;
  // Each search checks its own steps; this counts the searches, so that a
  // graph of many small components stops too.
  base::CancelCounter cancel;
  for (NodeId s = 0; s < slots; ++s) {
    cancel.add();
    if (!alive[s] || visited[s]) continue;
    for (NodeId u : in::breadth_first(visited, s, lists)) label[u] = count;
    ++count;
  }
  return canonical(alive, label, count);
}

}  // namespace

bool is_connected(const Graph& g) {
  if (g.node_count() <= 1) return true;
  NodeId first = 0;
  while (!g.alive(first)) ++first;
  std::vector<std::uint8_t> visited(g.slot_count(), 0);
  return in::breadth_first(visited, first, [&](NodeId u) { return g.adjacency(u); }).size() == g.node_count();
}

Components connected_components(const Graph& g) {
  return breadth_first_components(g.alive_flags(), [&](NodeId u) { return g.adjacency(u); });
}

Components weakly_connected_components(const DiGraph& g) {
  // Following the out- and the in-list of every node reaches exactly what the
  // undirected copy of the graph would, without building the copy.
  const std::size_t slots = g.slot_count();
  std::span<const std::uint8_t> alive = g.alive_flags();
  std::vector<std::uint8_t> visited(slots, 0);
  std::vector<std::size_t> label(slots, kUnlabelled);
  std::vector<NodeId> queue;
  std::size_t count = 0;
  base::CancelCounter cancel;
  for (NodeId s = 0; s < slots; ++s) {
    cancel.add();
    if (!alive[s] || visited[s]) continue;
    queue.assign(1, s);
    visited[s] = 1;
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const NodeId u = queue[head];
      label[u] = count;
      cancel.add(g.out_adjacency(u).size() + g.in_adjacency(u).size());
      for (auto list : {g.out_adjacency(u), g.in_adjacency(u)})
        for (const Neighbor& n : list)
          if (!visited[n.id]) {
            visited[n.id] = 1;
            queue.push_back(n.id);
          }
    }
    ++count;
  }
  return canonical(alive, label, count);
}

Components strongly_connected_components(const DiGraph& g) {
  const std::size_t slots = g.slot_count();
  std::span<const std::uint8_t> alive = g.alive_flags();

  // First pass: finishing order on the out-lists. A stack entry is a node and
  // whether it has been expanded; an expanded entry finishes when popped.
  struct Frame {
    NodeId node;
    bool expanded;
  };
  std::vector<std::uint8_t> visited(slots, 0);
  std::vector<NodeId> finished;
  finished.reserve(g.node_count());
  std::vector<Frame> stack;
  base::CancelCounter cancel;
  for (NodeId root = 0; root < slots; ++root) {
    cancel.add();
    if (!alive[root] || visited[root]) continue;
    stack.push_back({root, false});
    while (!stack.empty()) {
      cancel.add();
      const Frame f = stack.back();
      stack.pop_back();
      if (f.expanded) {
        finished.push_back(f.node);
        continue;
      }
      if (visited[f.node]) continue;
      visited[f.node] = 1;
      stack.push_back({f.node, true});
      for (const Neighbor& n : g.out_adjacency(f.node))
        if (!visited[n.id]) stack.push_back({n.id, false});
    }
  }

  // Second pass: on the in-lists, from the last finished node back.
  std::vector<std::uint8_t> assigned(slots, 0);
  std::vector<std::size_t> label(slots, kUnlabelled);
  std::vector<NodeId> todo;
  std::size_t count = 0;
  for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
    cancel.add();
    if (assigned[*it]) continue;
    assigned[*it] = 1;
    todo.assign(1, *it);
    while (!todo.empty()) {
      const NodeId u = todo.back();
      todo.pop_back();
      label[u] = count;
      cancel.add(g.in_adjacency(u).size());
      for (const Neighbor& n : g.in_adjacency(u))
        if (alive[n.id] && !assigned[n.id]) {
          assigned[n.id] = 1;
          todo.push_back(n.id);
        }
    }
    ++count;
  }
  return canonical(alive, label, count);
}

bool is_strongly_connected(const DiGraph& g) {
  return g.node_count() < 2 || strongly_connected_components(g).size() == 1;
}

}  // namespace ondrel_graph::connectivity
