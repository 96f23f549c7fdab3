#pragma once
// Bagged ensembles of CART trees. Every fit draws, from one generator seeded
// afresh with the forest's seed, a bootstrap sample of the rows for each tree
// (and, for the classifier, a subset of the columns); prediction averages the
// trees (regressor) or takes a vote (classifier).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ondrel_ml/traits.hpp"
#include "ondrel_ml/tree/decision_tree.hpp"
#include "voveve_zida/random/rng.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_ml::ensemble::random_forest {

using tree::DecisionTreeClassifier;
using tree::DecisionTreeRegressor;
using voveve_zida::Tensor;
using voveve_zida::random::Rng;

// n_samples rows drawn with replacement (one next_f64 each, row floor(u * n)
// mod n) from the row-major x of n_features columns, with their targets.
std::pair<std::vector<double>, Tensor<double>> bootstrap_sample(Rng& rng, std::span<const double> x,
                                                                std::span<const double> y, std::size_t n_samples,
                                                                std::size_t n_features);

struct ForestSettings {
  std::optional<std::uint64_t> max_depth;
  // The classifier's columns per tree (absent: ceil(sqrt(p))). The regressor
  // keeps it but fits every tree on all columns.
  std::optional<std::uint64_t> max_features;
  std::uint64_t n_trees = 100;
  std::uint64_t min_samples_split = 2;
  std::uint64_t seed = 0;
};

class RandomForestRegressor : public Predictor<double> {
 public:
  // InvalidParameter (`n_trees`) for a forest of no trees.
  explicit RandomForestRegressor(ForestSettings s);
  void fit(const Tensor<double>& x, const Tensor<double>& y) override;
  Tensor<double> predict(const Tensor<double>& x) const override;
  const ForestSettings& settings() const noexcept { return s_; }
  const std::optional<std::vector<DecisionTreeRegressor>>& trees() const noexcept { return trees_; }

 private:
  ForestSettings s_;
  std::optional<std::vector<DecisionTreeRegressor>> trees_;
  std::uint64_t width_ = 0;  // the columns every tree's splits read
};

class RandomForestClassifier : public Predictor<double> {
 public:
  // InvalidParameter (`n_trees`) for a forest of no trees.
  explicit RandomForestClassifier(ForestSettings s);
  void fit(const Tensor<double>& x, const Tensor<double>& y) override;
  Tensor<double> predict(const Tensor<double>& x) const override;
  const ForestSettings& settings() const noexcept { return s_; }
  const std::optional<std::vector<DecisionTreeClassifier>>& trees() const noexcept { return trees_; }
  // The columns each tree was fitted on, in drawing order.
  const std::vector<std::vector<std::size_t>>& columns() const noexcept { return columns_; }

 private:
  ForestSettings s_;
  std::optional<std::vector<DecisionTreeClassifier>> trees_;
  std::vector<std::vector<std::size_t>> columns_;
  std::uint64_t width_ = 0;  // 1 + the largest listed column
};

}  // namespace ondrel_ml::ensemble::random_forest

namespace ondrel_ml::ensemble {
using random_forest::RandomForestClassifier;
using random_forest::RandomForestRegressor;
}  // namespace ondrel_ml::ensemble
