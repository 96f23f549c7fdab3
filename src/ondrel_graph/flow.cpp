#include "ondrel_graph/flow.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_graph/error.hpp"
#include "ondrel_graph/internal/fill.hpp"

namespace ondrel_graph::flow {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr NodeId kNone = std::numeric_limits<NodeId>::max();

// n * n doubles per matrix, refused before the multiplication can wrap. The
// search holds two of them (capacities and flows) and five arrays of n
// entries, all asked for at once.
std::size_t square_cells(std::size_t n) {
  constexpr std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(double);
  const std::uint64_t matrices =
      n != 0 && n > limit / n ? UINT64_MAX : base::bytes_for(base::bytes_for(n * n, sizeof(double)), 2);
  base::require_memory(base::bytes_plus(matrices, base::bytes_for(n, 2 + 2 * sizeof(NodeId))),
                       "the capacity and flow matrices of " + std::to_string(n) + " x " + std::to_string(n) +
                           " slots");
  return n * n;
}

}  // namespace

std::vector<Edge> FlowResult::positive_flows() const {
  std::vector<Edge> out;
  base::CancelCounter cancel;
  for (std::size_t u = 0; u < n; ++u) {
    cancel.add(n);
    for (std::size_t v = 0; v < n; ++v)
      if (flow[u * n + v] > 0.0) out.push_back({u, v, flow[u * n + v]});
  }
  return out;
}

FlowResult max_flow(const DiGraph& g, NodeId source, NodeId sink) {
  if (g.slot_count() == 0) throw GraphError::empty_graph();
  g.check(source);
  g.check(sink);
  // Without this the first search reaches the sink at once and the bottleneck
  // of the empty path stays infinite for ever.
  if (source == sink) throw GraphError::invalid_parameter("sink", "must differ from source");

  const std::size_t n = g.slot_count();
  const std::size_t cells = square_cells(n);
  std::vector<double> capacity = internal::filled(cells, 0.0);
  FlowResult r;
  r.n = n;
  r.flow = internal::filled(cells, 0.0);
  for (std::size_t u = 0; u < n; ++u) {
    if (!g.alive(u)) continue;
    for (const Neighbor& e : g.out_adjacency(u)) capacity[u * n + e.id] = e.weight;
  }

  // Dead slots are never neighbours: they start every search blocked, like
  // visited nodes.
  std::vector<std::uint8_t> dead(n), blocked(n);
  for (std::size_t v = 0; v < n; ++v) dead[v] = !g.alive(v);
  std::vector<NodeId> pred(n), queue(n);
  const double* cap = capacity.data();
  double* flow = r.flow.data();

  // A search sweeps a matrix row per node it takes from the queue.
  base::CancelCounter cancel;
  for (;;) {
    cancel.add(n);
    blocked = dead;
    std::fill(pred.begin(), pred.end(), kNone);
    blocked[source] = 1;
    std::size_t head = 0, tail = 0;
    queue[tail++] = source;
    // The sink's predecessor is fixed when it is queued, and the nodes queued
    // after it cannot change the path back, so the search can end there.
    bool reached = false;
    while (head < tail && !reached) {
      const std::size_t u = queue[head++];
      cancel.add(n);
      const double* cap_row = cap + u * n;
      const double* flow_row = flow + u * n;
      for (std::size_t v = 0; v < n; ++v) {
        if (blocked[v] || !(cap_row[v] > flow_row[v])) continue;
        blocked[v] = 1;
        pred[v] = u;
        queue[tail++] = v;
        if (v == sink) {
          reached = true;
          break;
        }
      }
    }
    if (!reached) return r;

    double bottleneck = kInf;
    for (NodeId v = sink; v != source; v = pred[v]) {
      const NodeId u = pred[v];
      const double residual = cap[u * n + v] - flow[u * n + v];
      if (residual < bottleneck) bottleneck = residual;
    }
    for (NodeId v = sink; v != source; v = pred[v]) {
      const NodeId u = pred[v];
      flow[u * n + v] += bottleneck;
      flow[v * n + u] -= bottleneck;
    }
    r.flow_value += bottleneck;
  }
}

namespace {

// Ids renumbered densely in ascending order: the matching depends only on the
// order of the left ids and on which right ids are equal, so renumbering
// changes nothing but the memory, which then follows the number of pairs.
// Ids that are already nearly dense keep their values, which spares a sort.
struct Dense {
  std::size_t count = 0;
  std::vector<NodeId> original;  // dense index -> id, ascending; empty when ids are kept
  std::vector<std::uint32_t> index;  // per kept pair

  NodeId id(std::size_t i) const noexcept { return original.empty() ? i : original[i]; }
};

// Ids up to this multiple of the pair count (plus a little) are used as they are.
constexpr std::size_t kDenseFactor = 4;
constexpr std::size_t kDenseSlack = 1024;

Dense renumber(const std::vector<NodeId>& ids) {
  Dense d;
  d.index.resize(ids.size());
  NodeId top = 0;
  for (NodeId x : ids) top = std::max(top, x);
  if (ids.empty()) return d;
  if (top < kDenseFactor * ids.size() + kDenseSlack) {
    d.count = static_cast<std::size_t>(top) + 1;
    for (std::size_t i = 0; i < ids.size(); ++i) d.index[i] = static_cast<std::uint32_t>(ids[i]);
    return d;
  }
  d.original = ids;
  std::sort(d.original.begin(), d.original.end());
  d.original.erase(std::unique(d.original.begin(), d.original.end()), d.original.end());
  d.count = d.original.size();
  for (std::size_t i = 0; i < ids.size(); ++i)
    d.index[i] = static_cast<std::uint32_t>(std::lower_bound(d.original.begin(), d.original.end(), ids[i]) -
                                            d.original.begin());
  return d;
}

constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kNoLayer = std::numeric_limits<std::uint64_t>::max();

class HopcroftKarp {
 public:
  HopcroftKarp(std::size_t left, std::size_t right, const std::vector<std::uint32_t>& lu,
               const std::vector<std::uint32_t>& rv)
      : start_(left + 1, 0), adj_(lu.size()), match_left_(left, kFree), match_right_(right, kFree),
        layer_(left, kNoLayer) {
    for (std::uint32_t u : lu) ++start_[u + 1];
    for (std::size_t u = 0; u < left; ++u) start_[u + 1] += start_[u];
    std::vector<std::size_t> fill(start_.begin(), start_.end() - 1);
    for (std::size_t i = 0; i < lu.size(); ++i) adj_[fill[lu[i]]++] = rv[i];
  }

  std::uint64_t run() {
    std::uint64_t matched = 0;
    const std::size_t left = match_left_.size();
    base::CancelCounter cancel;
    while (layer()) {
      for (std::size_t j = 0; j < left; ++j) {
        cancel.add();
        if (match_left_[j] == kFree && augment(static_cast<std::uint32_t>(j))) ++matched;
      }
    }
    return matched;
  }

  std::uint32_t partner(std::size_t u) const noexcept { return match_left_[u]; }

 private:
  // Layers from the unmatched left nodes (layer 0, queued ascending) through
  // matched edges; true when some list reaches a free right node.
  bool layer() {
    queue_.clear();
    for (std::size_t u = 0; u < match_left_.size(); ++u) {
      layer_[u] = match_left_[u] == kFree ? 0 : kNoLayer;
      if (match_left_[u] == kFree) queue_.push_back(static_cast<std::uint32_t>(u));
    }
    bool found = false;
    base::CancelCounter cancel;
    for (std::size_t head = 0; head < queue_.size(); ++head) {
      const std::uint32_t u = queue_[head];
      cancel.add(start_[u + 1] - start_[u] + 1);
      for (std::size_t i = start_[u]; i < start_[u + 1]; ++i) {
        const std::uint32_t w = match_right_[adj_[i]];
        if (w == kFree) {
          found = true;
        } else if (layer_[w] == kNoLayer) {
          layer_[w] = layer_[u] + 1;
          queue_.push_back(w);
        }
      }
    }
    return found;
  }

  // The depth-first walk of the layered graph from left node j, with an
  // explicit stack of (left node, position in its list): a right node
  // qualifies when it is free, or when its partner lies one layer deeper and
  // the walk from that partner succeeds. A node whose every choice fails loses
  // its layer until the next layering.
  bool augment(std::uint32_t j) {
    stack_.clear();
    stack_.push_back({j, start_[j]});
    while (!stack_.empty()) {
      cancel_.add();
      Frame& f = stack_.back();
      if (f.next == start_[f.u + 1]) {
        layer_[f.u] = kNoLayer;
        stack_.pop_back();
        if (!stack_.empty()) ++stack_.back().next;
        continue;
      }
      const std::uint32_t v = adj_[f.next];
      const std::uint32_t w = match_right_[v];
      if (w == kFree) {
        // Every frame matches with the right node it is trying: the deepest
        // takes the free one, each other the one its child gave up.
        for (const Frame& g : stack_) {
          const std::uint32_t rv = adj_[g.next];
          match_left_[g.u] = rv;
          match_right_[rv] = g.u;
        }
        return true;
      }
      if (layer_[w] != kNoLayer && layer_[w] == layer_[f.u] + 1) {
        stack_.push_back({w, start_[w]});
      } else {
        ++f.next;
      }
    }
    return false;
  }

  struct Frame {
    std::uint32_t u;
    std::size_t next;
  };

  std::vector<std::size_t> start_;
  std::vector<std::uint32_t> adj_;
  std::vector<std::uint32_t> match_left_, match_right_;
  std::vector<std::uint64_t> layer_;
  std::vector<std::uint32_t> queue_;
  std::vector<Frame> stack_;
  base::CancelCounter cancel_;
};

}  // namespace

Matching bipartite_matching(std::uint64_t left_size, std::uint64_t right_size, std::span<const Pair> edges) {
  std::vector<NodeId> lefts, rights;
  for (const Pair& p : edges) {
    if (p.first < left_size && p.second < right_size) {
      lefts.push_back(p.first);
      rights.push_back(p.second);
    }
  }
  // Dense indices are 32-bit, with the top value kept for "free".
  if (lefts.size() >= kFree)
    throw GraphError::invalid_parameter("edges", "must hold fewer than " + std::to_string(kFree) + " pairs");
  const Dense l = renumber(lefts);
  const Dense r = renumber(rights);
  HopcroftKarp hk(l.count, r.count, l.index, r.index);
  Matching m;
  m.size = hk.run();
  m.pairs.reserve(m.size);
  for (std::size_t u = 0; u < l.count; ++u)
    if (hk.partner(u) != kFree) m.pairs.emplace_back(l.id(u), r.id(hk.partner(u)));
  return m;
}

}  // namespace ondrel_graph::flow
