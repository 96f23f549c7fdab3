#pragma once
// The priority queue of the shortest-path and spanning-tree searches: a binary
// min-heap in an array, ordered by the `distance` field of its items alone
// (the node ids they carry take no part). Its exact moves decide the order in which pairs of equal distance
// leave, and with it which of several equally short paths a search reports,
// so they are fixed:
//  - push appends and moves the pair up past every parent whose distance is
//    strictly greater;
//  - pop takes the root, puts the last pair in its place, moves that pair down
//    to the bottom, always towards the child with the smaller distance (the
//    right one on ties, a lone left child on the last level), then up again
//    past every strictly greater parent.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ondrel_graph::heap {

struct Entry {
  double distance;
  std::uint64_t node;
};

template <class Item>
class BasicMinHeap {
 public:
  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }
  void reserve(std::size_t n) { items_.reserve(n); }

  void push(Item e);
  // The item with the smallest distance; the heap must not be empty.
  Item pop() noexcept;

 private:
  void sift_up(std::size_t pos) noexcept;
  std::vector<Item> items_;
};

// (distance, node) pairs: the queue of Dijkstra's method.
using MinHeap = BasicMinHeap<Entry>;

template <class Item>
inline void BasicMinHeap<Item>::sift_up(std::size_t pos) noexcept {
  Item moving = items_[pos];
  while (pos > 0) {
    std::size_t parent = (pos - 1) / 2;
    if (!(items_[parent].distance > moving.distance)) break;
    items_[pos] = items_[parent];
    pos = parent;
  }
  items_[pos] = moving;
}

template <class Item>
inline void BasicMinHeap<Item>::push(Item e) {
  items_.push_back(e);
  sift_up(items_.size() - 1);
}

template <class Item>
inline Item BasicMinHeap<Item>::pop() noexcept {
  Item last = items_.back();
  items_.pop_back();
  if (items_.empty()) return last;
  Item top = items_[0];
  const std::size_t end = items_.size();
  std::size_t pos = 0;
  std::size_t child = 1;
  // Down to the bottom while both children exist, without comparing against
  // the moving pair: most pairs end near the bottom anyway.
  while (child + 1 < end) {
    child += !(items_[child].distance < items_[child + 1].distance);
    items_[pos] = items_[child];
    pos = child;
    child = 2 * pos + 1;
  }
  if (child + 1 == end) {
    items_[pos] = items_[child];
    pos = child;
  }
  items_[pos] = last;
  sift_up(pos);
  return top;
}

}  // namespace ondrel_graph::heap
