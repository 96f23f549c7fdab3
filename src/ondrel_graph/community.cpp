#include "ondrel_graph/community.hpp"

#include <cstddef>

#include "base/cancel.hpp"

namespace ondrel_graph::community {

Communities label_propagation(const Graph& g, std::uint64_t max_iter) {
  const std::size_t slots = g.slot_count();
  Communities out;
  out.labels.assign(slots, kNoLabel);
  NodeId* label = out.labels.data();
  for (NodeId u = 0; u < slots; ++u)
    if (g.alive(u)) label[u] = u;

  // The tally: a count per label (labels are slot ids) and the labels met, so
  // that only those are read and reset. The winner does not depend on the
  // order labels were first met, since (count descending, label ascending) is
  // a total order.
  std::vector<std::uint64_t> tally(slots, 0);
  std::vector<NodeId> met;
  base::CancelCounter cancel;
  for (std::uint64_t pass = 0; pass < max_iter; ++pass) {
    base::check_cancel();
    bool changed = false;
    for (NodeId u = 0; u < slots; ++u) {
      if (!g.alive(u)) continue;
      const auto list = g.adjacency(u);
      cancel.add(list.size() + 1);
      if (list.empty()) continue;
      for (const Neighbor& e : list) {
        const NodeId l = label[e.id];
        if (tally[l]++ == 0) met.push_back(l);
      }
      NodeId winner = met.front();
      std::uint64_t best = tally[winner];
      for (NodeId l : met) {
        const std::uint64_t c = tally[l];
        if (c > best || (c == best && l < winner)) {
          winner = l;
          best = c;
        }
        tally[l] = 0;
      }
      met.clear();
      if (winner != label[u]) {
        label[u] = winner;
        changed = true;
      }
    }
    if (!changed) break;
  }

  std::vector<std::uint8_t> seen(slots, 0);
  for (NodeId u = 0; u < slots; ++u) {
    if (label[u] == kNoLabel || seen[label[u]]) continue;
    seen[label[u]] = 1;
    ++out.count;
  }
  return out;
}

}  // namespace ondrel_graph::community
