/*
 * Finds regions in a single-channel image by three routes, each addressing pixels by the flat
 * index row * w + column and returning a new image of the same size. Growing runs a breadth-first
 * queue per seed, labelling scans once with a union-find and then renumbers, and flooding settles
 * pixels in the order a min-heap yields them. The input format is tested before any pixel is read.
 */
#include "virozi_dedor/segment.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <queue>
#include <string>

#include "base/cancel.hpp"
#include "virozi_dedor/internal/alloc.hpp"

namespace virozi_dedor::segment {

namespace {

void require_gray(std::size_t channels, PixelFormat f) {
  if (f != PixelFormat::Gray) throw ImageError::unsupported_channels(channels);
}

// Disjoint sets over provisional labels: path halving, union by rank. Sets
// are added as labels are created, so memory follows the labels in use.
class UnionFind {
 public:
  // Slot 0 is taken by the background, so the first add() returns 1 and a label of 0 can mean
  // none.
  UnionFind() : parent_{0}, rank_{0} {}
  u32 add() {
    const auto l = static_cast<u32>(parent_.size());
    parent_.push_back(l);
    rank_.push_back(0);
    return l;
  }
  u32 find(u32 x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }
  void unite(u32 u, u32 l) {
    const u32 ru = find(u), rl = find(l);
    if (ru == rl) return;
    // Rank rises only when two equal ranks meet, so a set of rank k has at least 2^k labels and
    // 32-bit labels keep it well inside a byte.
    if (rank_[ru] == rank_[rl]) {
      parent_[rl] = ru;
      ++rank_[ru];
    } else if (rank_[ru] > rank_[rl]) {
      parent_[rl] = ru;
    } else {
      parent_[ru] = rl;
    }
  }

 private:
  std::vector<u32> parent_;
  std::vector<u8> rank_;
};

}  // namespace

Image<u8> region_growing(const Image<u8>& image, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& seeds,
                         u8 tolerance) {
  require_gray(image.channels(), image.format());
  const std::size_t h = image.height(), w = image.width();
  const u8* p = image.samples().data();
  std::vector<u8> mask(h * w, 0), visited(h * w, 0);
  std::deque<std::size_t> queue;
  base::CancelCounter cancel;
  for (const auto& [row, col] : seeds) {
    cancel.add();
    if (row >= h || col >= w) throw ImageError::invalid_parameter("seed", "seed coordinates out of bounds");
    const std::size_t s = static_cast<std::size_t>(row) * w + static_cast<std::size_t>(col);
    // A seed inside an earlier region starts nothing of its own. With tolerance 10, a seed of
    // value 108 swallowed by one of value 100 adds no pixels of 111 to 118.
    if (visited[s]) continue;
    const int sv = p[s];
    visited[s] = 1;
    queue.push_back(s);
    auto consider = [&](std::size_t n) {
      if (visited[n]) return;
      // The comparison is with the seed, not with the pixel just left, so slow gradients cannot
      // drift: seed 100 and tolerance 10 accept 90 to 110 throughout.
      const int d = p[n] - sv;
      if ((d < 0 ? -d : d) > tolerance) return;
      visited[n] = 1;
      queue.push_back(n);
    };
    while (!queue.empty()) {
      cancel.add();
      const std::size_t i = queue.front();
      queue.pop_front();
      mask[i] = 255;
      const std::size_t y = i / w, x = i % w;
      if (y > 0) consider(i - w);
      if (y + 1 < h) consider(i + w);
      if (x > 0) consider(i - 1);
      if (x + 1 < w) consider(i + 1);
    }
  }
  return Image<u8>::assemble(std::move(mask), w, h, PixelFormat::Gray, "dimensions valid");
}

std::pair<Image<u32>, std::uint64_t> connected_components(const Image<u8>& image, u8 threshold) {
  require_gray(image.channels(), image.format());
  const std::size_t h = image.height(), w = image.width();
  // Provisional labels are 32-bit, one at most per pixel.
  if (h * w >= kBoundary)
    throw ImageError::refused("connected components of an image of " + std::to_string(h * w) +
                              " pixels: more than 32-bit labels can number");
  const u8* p = image.samples().data();
  std::vector<u32> labels = alloc::buffer<u32>(h * w);
  UnionFind uf;
  base::CancelCounter cancel;
  for (std::size_t y = 0; y < h; ++y) {
    cancel.add(w);
    const u8* row = p + y * w;
    u32* lab = labels.data() + y * w;
    const u32* up = y > 0 ? lab - w : nullptr;
    for (std::size_t x = 0; x < w; ++x) {
      if (row[x] <= threshold) continue;
      const u32 u = up ? up[x] : 0, l = x > 0 ? lab[x - 1] : 0;
      if (u == 0 && l == 0) {
        lab[x] = uf.add();
      } else if (u == 0 || l == 0) {
        lab[x] = u | l;
      } else {
        lab[x] = std::min(u, l);
        // Two arms of one shape meet here. For a row 1 0 1 over a row 1 1 1 the top gives labels 1
        // and 2, and the last pixel takes 1 and joins 2 with 1.
        if (u != l) uf.unite(u, l);
      }
    }
  }
  // A component's smallest provisional label is the one made at its first
  // pixel in raster order, so numbering roots in label order numbers the
  // components by first pixel, as a raster walk over the pixels would.
  const u32 next = uf.add();
  // next is one past the last label given to a pixel. relabel[0] stays 0, which keeps background
  // pixels at 0 in the final pass.
  std::vector<u32> compact(next, 0), relabel(next, 0);
  u32 count = 0;
  for (u32 l = 1; l < next; ++l) {
    cancel.add();
    // The root need not be the smallest label: uniting 2 with 1 at equal rank makes 2 the root,
    // and compact[2] then receives 1 when l is 1.
    const u32 r = uf.find(l);
    if (compact[r] == 0) compact[r] = ++count;
    relabel[l] = compact[r];
  }
  for (u32& v : labels) v = relabel[v];
  return {Image<u32>::assemble(std::move(labels), w, h, PixelFormat::Gray, "dimensions valid"), count};
}

Image<u32> watershed(const Image<u8>& image, const Image<u32>& markers) {
  require_gray(image.channels(), image.format());
  require_gray(markers.channels(), markers.format());
  if (image.width() != markers.width() || image.height() != markers.height())
    throw ImageError::invalid_dimensions(markers.width(), markers.height());
  const std::size_t h = image.height(), w = image.width();
  const u8* p = image.samples().data();
  const auto m = markers.samples();
  std::vector<u32> labels(m.begin(), m.end());
  std::vector<u8> queued(h * w, 0);
  // Entries ordered by (intensity, row, column) through one key: the flat
  // index grows with row, then column.
  using Key = std::pair<u8, std::size_t>;
  // std::greater turns the default max-heap into a min-heap: (10, 7) leaves before (10, 9), and
  // both before (12, 0).
  std::priority_queue<Key, std::vector<Key>, std::greater<Key>> heap;
  auto push_neighbours = [&](std::size_t i) {
    const std::size_t y = i / w, x = i % w;
    auto push = [&](std::size_t n) {
      // queued stays set after the pop, so a pixel enters the heap at most once and its label is
      // decided once.
      if (labels[n] != 0 || queued[n]) return;
      queued[n] = 1;
      heap.push({p[n], n});
    };
    if (y > 0) push(i - w);
    if (y + 1 < h) push(i + w);
    if (x > 0) push(i - 1);
    if (x + 1 < w) push(i + 1);
  };
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < h * w; ++i) {
    if (i % w == 0) cancel.add(w);
    if (labels[i] != 0) push_neighbours(i);
  }
  while (!heap.empty()) {
    cancel.add(16);
    const std::size_t i = heap.top().second;
    heap.pop();
    const std::size_t y = i / w, x = i % w;
    u32 candidate = 0;
    bool boundary = false;
    auto look = [&](std::size_t n) {
      const u32 l = labels[n];
      // Boundary neighbours do not vote: 3 beside a boundary gives 3, while 3 beside 5 gives a
      // boundary.
      if (l == 0 || l == kBoundary) return;
      if (candidate == 0)
        candidate = l;
      else if (l != candidate)
        boundary = true;
    };
    if (y > 0) look(i - w);
    if (y + 1 < h) look(i + w);
    if (x > 0) look(i - 1);
    if (x + 1 < w) look(i + 1);
    labels[i] = boundary ? kBoundary : candidate;
    if (labels[i] != 0) push_neighbours(i);
  }
  return Image<u32>::assemble(std::move(labels), w, h, PixelFormat::Gray, "dimensions valid");
}

}  // namespace virozi_dedor::segment
