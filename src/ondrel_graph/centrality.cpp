#include "ondrel_graph/centrality.hpp"

#include <cmath>
#include <cstddef>
#include <span>

#include "base/cancel.hpp"
#include "ondrel_graph/error.hpp"

namespace ondrel_graph::centrality {

namespace {

template <class Lists>
std::vector<double> degree_scores(std::size_t slots, std::span<const std::uint8_t> alive, std::uint64_t n,
                                  Lists lists) {
  std::vector<double> score(slots, 0.0);
  if (n <= 1) return score;
  const auto others = static_cast<double>(n - 1);
  for (std::size_t i = 0; i < slots; ++i)
    if (alive[i]) score[i] = static_cast<double>(lists(i).size()) / others;
  return score;
}

// The ids of every live node's list, packed one list after another.
struct Packed {
  std::vector<std::size_t> start;  // slots + 1 offsets
  std::vector<NodeId> ids;
};

template <class Lists>
Packed pack(std::size_t slots, std::span<const std::uint8_t> alive, Lists lists) {
  Packed p;
  p.start.assign(slots + 1, 0);
  for (std::size_t u = 0; u < slots; ++u) p.start[u + 1] = p.start[u] + (alive[u] ? lists(u).size() : 0);
  p.ids.resize(p.start[slots]);
  for (std::size_t u = 0; u < slots; ++u) {
    if (!alive[u]) continue;
    NodeId* out = p.ids.data() + p.start[u];
    for (const Neighbor& e : lists(u)) *out++ = e.id;
  }
  return p;
}

}  // namespace

std::vector<double> degree_centrality(const Graph& g) {
  return degree_scores(g.slot_count(), g.alive_flags(), g.node_count(), [&](NodeId u) { return g.adjacency(u); });
}

std::vector<double> in_degree_centrality(const DiGraph& g) {
  return degree_scores(g.slot_count(), g.alive_flags(), g.node_count(), [&](NodeId u) { return g.in_adjacency(u); });
}

std::vector<double> out_degree_centrality(const DiGraph& g) {
  return degree_scores(g.slot_count(), g.alive_flags(), g.node_count(),
                       [&](NodeId u) { return g.out_adjacency(u); });
}

std::vector<double> betweenness_centrality(const Graph& g) {
  const std::size_t slots = g.slot_count();
  const std::uint64_t n = g.node_count();
  std::vector<double> score(slots, 0.0);
  if (n <= 2) return score;
  const Packed adj = pack(slots, g.alive_flags(), [&](NodeId u) { return g.adjacency(u); });
  const std::size_t* start = adj.start.data();
  const NodeId* ids = adj.ids.data();

  std::vector<double> sigma(slots, 0.0), delta(slots, 0.0);
  std::vector<std::int64_t> level(slots, -1);
  std::vector<NodeId> order;  // the queue, which is also the visiting order
  order.reserve(n);
  // One breadth-first search per source: its work is the live lists, counted
  // once per source rather than per entry.
  base::CancelCounter cancel;
  const std::uint64_t per_source = n + adj.ids.size();
  for (NodeId s = 0; s < slots; ++s) {
    cancel.add();
    if (!g.alive(s)) continue;
    cancel.add(per_source);
    order.clear();
    order.push_back(s);
    sigma[s] = 1.0;
    level[s] = 0;
    for (std::size_t head = 0; head < order.size(); ++head) {
      const NodeId v = order[head];
      const std::int64_t next = level[v] + 1;
      for (std::size_t i = start[v]; i < start[v + 1]; ++i) {
        const NodeId w = ids[i];
        if (level[w] < 0) {
          level[w] = next;
          order.push_back(w);
        }
        if (level[w] == next) sigma[w] += sigma[v];
      }
    }
    // The predecessors of w are its neighbours one level up; each receives
    // w's share as the visiting order is walked backwards, which is the order
    // in which per-node predecessor lists would deliver them.
    for (std::size_t k = order.size(); k-- > 0;) {
      const NodeId w = order[k];
      const std::int64_t up = level[w] - 1;
      for (std::size_t i = start[w]; i < start[w + 1]; ++i) {
        const NodeId v = ids[i];
        if (level[v] == up) delta[v] = (delta[w] + 1.0) * (sigma[v] / sigma[w]) + delta[v];
      }
      if (w != s) score[w] += delta[w];
    }
    for (NodeId v : order) {
      sigma[v] = 0.0;
      delta[v] = 0.0;
      level[v] = -1;
    }
  }
  // (n - 1)(n - 2) in integers: a graph holding 2^32 nodes cannot exist, so
  // the product fits, but it is widened anyway rather than trusted to.
  const auto pairs = static_cast<unsigned __int128>(n - 1) * static_cast<unsigned __int128>(n - 2);
  const double scale = 2.0 / static_cast<double>(pairs);
  for (std::size_t i = 0; i < slots; ++i)
    if (g.alive(i)) score[i] *= scale;
  return score;
}

std::vector<double> pagerank(const DiGraph& g, double damping, std::uint64_t max_iter, double tol) {
  if (!(damping >= 0.0 && damping <= 1.0))
    throw GraphError::invalid_parameter("damping", "must be between 0 and 1");
  const std::uint64_t count = g.node_count();
  if (count == 0) return {};
  const std::size_t slots = g.slot_count();
  const auto n = static_cast<double>(count);
  std::vector<NodeId> live = g.node_ids();
  std::vector<double> r(slots, 0.0);
  for (NodeId i : live) r[i] = 1.0 / n;
  if (max_iter == 0) return r;

  const Packed in = pack(slots, g.alive_flags(), [&](NodeId u) { return g.in_adjacency(u); });
  std::vector<double> out_len(slots, 0.0);
  std::vector<NodeId> dangling;
  for (NodeId i : live) {
    out_len[i] = static_cast<double>(g.out_adjacency(i).size());
    if (out_len[i] == 0.0) dangling.push_back(i);
  }
  // share[j] = r[j] / out_len[j], the same quotient every in-list entry of j
  // would compute, made once per iteration.
  std::vector<double> share(slots, 0.0), next(slots, 0.0);
  const double spread = (1.0 - damping) / n;
  for (std::uint64_t iter = 1;; ++iter) {
    base::check_cancel();
    double dangling_mass = 0.0;
    for (NodeId i : dangling) dangling_mass += r[i];
    const double c = ((damping * dangling_mass) / n) + spread;
    for (NodeId j : live)
      if (out_len[j] != 0.0) share[j] = r[j] / out_len[j];
    double diff = 0.0;
    for (NodeId i : live) {
      double t = 0.0;
      for (std::size_t k = in.start[i]; k < in.start[i + 1]; ++k) t += share[in.ids[k]];
      next[i] = damping * t + c;
    }
    for (NodeId i : live) diff += std::fabs(next[i] - r[i]);
    if (tol > diff || iter == max_iter) return next;
    r.swap(next);
  }
}

}  // namespace ondrel_graph::centrality
