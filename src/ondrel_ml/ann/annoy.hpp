#pragma once
// Approximate nearest neighbours by a forest of random-projection trees: each
// tree splits the points recursively by the hyperplane halfway between two
// randomly chosen points; a query follows one path down every tree, pools the
// leaves it reaches and ranks them by exact Euclidean distance.
#include <cstddef>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "voveve_zida/random/rng.hpp"

namespace ondrel_ml::ann {

// A point p goes left when sum normal_j * p_j <= offset, otherwise (greater,
// or NaN) right.
struct RpSplit {
  std::vector<double> normal;
  double offset;
  std::size_t left, right;  // node positions
};
struct RpLeaf {
  std::vector<std::size_t> indices;  // in the order they reached the leaf
};
using RpNode = std::variant<RpSplit, RpLeaf>;
// Nodes in pre-order: a split, then its left subtree, then its right one.
using RpTree = std::vector<RpNode>;

class AnnoyIndex {
 public:
  // Fails with EmptyInput for no points, InvalidParameter {"n_trees", "must
  // be at least 1"}, InvalidParameter {"data", ...} for points of no values,
  // DimensionMismatch for the first point of another length. A leaf size of 0
  // means 1.
  static AnnoyIndex build(std::vector<std::vector<double>> data, std::size_t n_trees, std::size_t max_leaf_size,
                          voveve_zida::random::Rng& rng);
  // build over the points that `data` holds one after another, `dim` values
  // each; refuses a dim of 0 and a length that is not a multiple of it first.
  static AnnoyIndex build_flat(std::span<const double> data, std::size_t dim, std::size_t n_trees,
                               std::size_t max_leaf_size, voveve_zida::random::Rng& rng);

  // At most k (id, distance) pairs, nearest first (equal distances by id);
  // empty for k 0 or a point of another length.
  std::vector<std::pair<std::size_t, double>> query(std::span<const double> point, std::size_t k) const;

  std::size_t n_trees() const noexcept { return trees_.size(); }
  std::size_t len() const noexcept { return data_.size(); }
  std::size_t dim() const noexcept { return dim_; }
  const std::vector<RpTree>& trees() const noexcept { return trees_; }

 private:
  std::vector<RpTree> trees_;
  std::vector<std::vector<double>> data_;
  std::size_t dim_ = 0;
};

}  // namespace ondrel_ml::ann
