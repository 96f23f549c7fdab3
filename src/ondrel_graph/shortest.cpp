#include "ondrel_graph/shortest.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "base/memory.hpp"
#include "ondrel_graph/error.hpp"
#include "ondrel_graph/heap.hpp"
#include "ondrel_graph/internal/fill.hpp"

namespace ondrel_graph::shortest {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

ShortestPathResult unreached(std::size_t slots, NodeId source) {
  ShortestPathResult r{std::vector<double>(slots, kInf), std::vector<NodeId>(slots, kNoNode)};
  r.distances[source] = 0.0;
  return r;
}

template <class Lists>
ShortestPathResult dijkstra_over(std::size_t slots, NodeId source, Lists lists) {
  ShortestPathResult r = unreached(slots, source);
  double* dist = r.distances.data();
  NodeId* pred = r.predecessors.data();
  heap::MinHeap queue;
  queue.push({0.0, source});
  base::CancelCounter cancel;
  while (!queue.empty()) {
    const auto [d, u] = queue.pop();
    if (d > dist[u]) continue;  // a stale pair: u was reached more cheaply since
    // A self loop cannot lower dist[u] here: that would take a negative
    // weight, which fails first. So dist[u] is fixed for the walk.
    const double du = dist[u];
    const auto list = lists(u);
    // Stale pairs are bounded by the entries pushed, which these counts cover.
    cancel.add(list.size() + 1);
    for (const Neighbor& e : list) {
      if (e.weight < 0) throw GraphError::negative_weight();
      const double c = e.weight + du;
      // A node first reached by a path of infinite length (an edge of +inf,
      // or a sum beyond the largest double) is reached all the same: it
      // takes that distance and this predecessor.
      if (dist[e.id] > c || (pred[e.id] == kNoNode && e.id != source)) {
        dist[e.id] = c;
        pred[e.id] = u;
        queue.push({c, e.id});
      }
    }
  }
  return r;
}

template <class G, class Lists>
ShortestPathResult bellman_ford_over(const G& g, NodeId source, Lists lists) {
  const std::size_t slots = g.slot_count();
  ShortestPathResult r = unreached(slots, source);
  double* dist = r.distances.data();
  NodeId* pred = r.predecessors.data();
  std::vector<NodeId> live = g.node_ids();
  const std::uint64_t passes = live.size() >= 2 ? live.size() - 1 : 0;
  base::CancelCounter cancel;
  for (std::uint64_t pass = 0; pass < passes; ++pass) {
    bool changed = false;
    for (NodeId u : live) {
      const auto list = lists(u);
      cancel.add(list.size() + 1);
      if (dist[u] == kInf) continue;
      // dist[u] is read afresh per entry: a negative self loop lowers it mid-list.
      for (const Neighbor& e : list) {
        const double c = e.weight + dist[u];
        if (dist[e.id] > c) {
          dist[e.id] = c;
          pred[e.id] = u;
          changed = true;
        }
      }
    }
    if (!changed) break;
  }
  for (NodeId u : live) {
    const auto list = lists(u);
    cancel.add(list.size() + 1);
    if (dist[u] == kInf) continue;
    for (const Neighbor& e : list)
      if (dist[e.id] > e.weight + dist[u]) throw GraphError::negative_cycle();
  }
  return r;
}

// One row step of Floyd-Warshall over columns [begin, end): entry (i, j)
// becomes dik + entry (k, j) where that is strictly smaller; a NaN sum never
// replaces anything. Row i and row k are either the same row or disjoint, and
// column j reads and writes only index j, so the loop carries no dependence.
#define ONDREL_GRAPH_RELAX_ROW(NAME, ATTR)                                                        \
  ATTR void NAME(double* row_i, const double* row_k, double dik, std::size_t begin,               \
                 std::size_t end) noexcept {                                                      \
    _Pragma("GCC ivdep") for (std::size_t j = begin; j < end; ++j) {                              \
      const double c = dik + row_k[j];                                                            \
      const double old = row_i[j];                                                                \
      row_i[j] = old > c ? c : old;                                                               \
    }                                                                                             \
  }

ONDREL_GRAPH_RELAX_ROW(relax_row_base, )
ONDREL_GRAPH_RELAX_ROW(relax_row_avx2, __attribute__((target("avx2"))))
#undef ONDREL_GRAPH_RELAX_ROW

using RelaxRow = void (*)(double*, const double*, double, std::size_t, std::size_t) noexcept;

RelaxRow relax_row() {
  static const RelaxRow chosen = base::cpu::has_avx2() ? &relax_row_avx2 : &relax_row_base;
  return chosen;
}

template <class G, class Lists>
DistanceTable floyd_warshall_over(const G& g, Lists lists) {
  const std::size_t n = g.slot_count();
  const bool wraps = n != 0 && n > std::numeric_limits<std::size_t>::max() / sizeof(double) / n;
  base::require_memory(wraps ? UINT64_MAX : base::bytes_for(n * n, sizeof(double)),
                       "a distance table of " + std::to_string(n) + " x " + std::to_string(n) + " slots");
  DistanceTable t{n, internal::filled(n * n, kInf)};
  double* d = t.data.data();
  const std::vector<NodeId> live = g.node_ids();
  for (NodeId i : live) {
    d[i * n + i] = 0.0;
    for (const Neighbor& e : lists(i)) d[i * n + e.id] = e.weight;
  }
  // Only live columns are relaxed in principle; a dead column holds +inf in
  // every row and stays so (inf + x is inf or NaN, neither strictly smaller),
  // so whole rows are swept, which keeps the kernel one contiguous loop.
  const RelaxRow relax = relax_row();
  base::CancelCounter cancel;
  for (NodeId k : live) {
    const double* row_k = d + k * n;
    for (NodeId i : live) {
      cancel.add(n);
      double* row_i = d + i * n;
      if (row_i[k] == kInf) continue;
      relax(row_i, row_k, row_i[k], 0, k);
      // Column k itself, then the rest with entry (i, k) as that step left it
      // (it changes only through a negative entry (k, k)).
      relax(row_i, row_k, row_i[k], k, k + 1);
      relax(row_i, row_k, row_i[k], k + 1, n);
    }
  }
  return t;
}

}  // namespace

std::optional<std::vector<NodeId>> ShortestPathResult::path_to(NodeId source, NodeId target) const {
  if (target >= distances.size()) throw GraphError::node_not_found(target);
  if (target == source) return std::vector<NodeId>{source};
  // Unreached nodes have no predecessor; a node reached at distance +inf has one.
  if (predecessors[target] == kNoNode) return std::nullopt;
  std::vector<NodeId> path;
  NodeId at = target;
  while (at != source) {
    // More steps than slots means the predecessors loop: no path to source.
    if (path.size() == distances.size()) return std::nullopt;
    path.push_back(at);
    at = predecessors[at];
    if (at == kNoNode) return std::nullopt;
  }
  path.push_back(source);
  std::reverse(path.begin(), path.end());
  return path;
}

ShortestPathResult dijkstra(const Graph& g, NodeId source) {
  g.check(source);
  return dijkstra_over(g.slot_count(), source, [&](NodeId u) { return g.adjacency(u); });
}

ShortestPathResult dijkstra_directed(const DiGraph& g, NodeId source) {
  g.check(source);
  return dijkstra_over(g.slot_count(), source, [&](NodeId u) { return g.out_adjacency(u); });
}

std::optional<std::vector<NodeId>> shortest_path(const Graph& g, NodeId source, NodeId target) {
  return dijkstra(g, source).path_to(source, target);
}

std::optional<std::vector<NodeId>> shortest_path_directed(const DiGraph& g, NodeId source, NodeId target) {
  return dijkstra_directed(g, source).path_to(source, target);
}

ShortestPathResult bellman_ford(const Graph& g, NodeId source) {
  g.check(source);
  return bellman_ford_over(g, source, [&](NodeId u) { return g.adjacency(u); });
}

ShortestPathResult bellman_ford_directed(const DiGraph& g, NodeId source) {
  g.check(source);
  return bellman_ford_over(g, source, [&](NodeId u) { return g.out_adjacency(u); });
}

DistanceTable floyd_warshall(const Graph& g) {
  return floyd_warshall_over(g, [&](NodeId u) { return g.adjacency(u); });
}

DistanceTable floyd_warshall_directed(const DiGraph& g) {
  return floyd_warshall_over(g, [&](NodeId u) { return g.out_adjacency(u); });
}

}  // namespace ondrel_graph::shortest
