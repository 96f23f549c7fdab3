#pragma once
// Approximate nearest neighbours over a hierarchical navigable small-world
// graph: every vector is a node with neighbour lists on layers 0 to its
// level; searches descend greedily through the upper layers and run a
// best-first search on layer 0. Nodes are only ever appended.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ondrel_ml/neighbors/distance.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_ml::neighbors::hnsw {

using distance::DistanceMetric;
using voveve_zida::Tensor;

// One query's answer, nearest first.
struct NearestNeighborResult {
  std::vector<std::size_t> indices;
  std::vector<double> distances;
};

class HnswIndex {
 public:
  static constexpr std::size_t kM = 16;
  static constexpr std::size_t kMMax0 = 32;
  static constexpr std::size_t kEfConstruction = 200;
  static constexpr std::size_t kEfSearch = 50;
  static constexpr double kLevelMult = 0.36067376022224085;  // 1 / ln 16
  static constexpr std::uint64_t kSeed = 42;
  static constexpr std::size_t kMaxLevel = 32;

  // InvalidParameter {"dim", "must be at least 1"} for dim 0.
  HnswIndex(std::size_t dim, DistanceMetric metric);

  // Inserts the rows of a [n, dim] tensor in order; nothing is inserted when
  // the checks fail.
  void add(const Tensor<double>& vectors);
  NearestNeighborResult search(std::span<const double> query, std::size_t k) const;
  // One answer per row; a tensor without rows gives none, whatever k.
  std::vector<NearestNeighborResult> batch_search(const Tensor<double>& queries, std::size_t k) const;

  void set_ef_search(std::size_t ef) noexcept { ef_search_ = ef; }
  std::size_t len() const noexcept { return levels_.size(); }
  std::size_t dim() const noexcept { return dim_; }

 private:
  using Scored = std::pair<double, std::size_t>;

  const double* vec(std::size_t id) const noexcept { return data_.data() + id * dim_; }
  double dist(const double* a, std::size_t id) const noexcept;
  // out[r] = dist(a, ids[r]) for every r.
  void dists(const double* a, std::span<const std::size_t> ids, double* out) const noexcept;
  // Node id's list on a layer at or below its level.
  std::span<const std::size_t> links(std::size_t id, std::size_t layer) const noexcept;
  void set_links(std::size_t id, std::size_t layer, std::span<const std::size_t> ids);
  void append_link(std::size_t id, std::size_t layer, std::size_t link);
  std::size_t greedy_closest(const double* q, std::size_t ep, std::size_t layer) const;
  std::vector<Scored> search_layer(const double* q, std::span<const std::size_t> entries, std::size_t ef,
                                   std::size_t layer) const;
  std::size_t draw_level();
  void insert(const double* row);

  std::size_t dim_;
  DistanceMetric metric_;
  std::size_t ef_search_ = kEfSearch;
  std::uint64_t insert_count_ = 0;
  // Node i: its vector at data_[i * dim_], its level, its layer-0 list in a
  // fixed slot of links0_ (the count, then up to kMMax0 + 1 ids: a list may
  // overflow by one before it is pruned), its lists on layers 1 and up in
  // upper_[i]. Searches spend most of their time on layer 0, whose lists are
  // thus one load away.
  static constexpr std::size_t kSlot = kMMax0 + 2;
  std::vector<double> data_;
  std::vector<std::size_t> levels_;
  std::vector<std::size_t> links0_;
  std::vector<std::vector<std::vector<std::size_t>>> upper_;
  std::optional<std::size_t> entry_point_;
  std::size_t max_level_ = 0;
};

}  // namespace ondrel_ml::neighbors::hnsw

namespace ondrel_ml::neighbors {
using hnsw::HnswIndex;
using hnsw::NearestNeighborResult;
}  // namespace ondrel_ml::neighbors
