#pragma once
// The breadth-first search that the traversals and the component searches share.
#include <cstdint>
#include <span>
#include <vector>

#include "base/cancel.hpp"
#include "ondrel_graph/graph.hpp"

namespace ondrel_graph::internal {

// Marks nodes when they are queued and lists them in the order they leave the
// queue, which is the order they entered it: the result is its own queue.
// lists(u) gives the neighbours of u; visited is shared with the caller so that
// component searches can continue where earlier ones stopped.
template <class Lists>
std::vector<NodeId> breadth_first(std::vector<std::uint8_t>& visited, NodeId start, Lists&& lists) {
  std::vector<NodeId> order{start};
  visited[start] = 1;
  base::CancelCounter cancel;
  for (std::size_t head = 0; head < order.size(); ++head) {
    const auto list = lists(order[head]);
    cancel.add(list.size() + 1);
    for (const Neighbor& n : list)
      if (!visited[n.id]) {
        visited[n.id] = 1;
        order.push_back(n.id);
      }
  }
  return order;
}

}  // namespace ondrel_graph::internal
