#pragma once
// CART decision trees: a regressor (variance reduction, leaves hold the mean
// target) and a classifier (Gini impurity, leaves hold a class label).
//
// A tree is stored flat, its nodes in pre-order: a split's left child follows
// it directly and its right child's position is kept. Growing, copying,
// walking, writing, reading and releasing a tree therefore never recurse, so
// a tree as deep as its rows (or a file of deeply nested splits) cannot
// exhaust the call stack.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ondrel_ml/persist/model_file.hpp"
#include "ondrel_ml/persist/persistable.hpp"
#include "ondrel_ml/traits.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_ml::tree::decision_tree {

using voveve_zida::Tensor;

// One node. A leaf has right == 0 (the root is never anyone's child); a row
// goes left when row[feature] <= threshold, right when greater or NaN.
struct Node {
  double value = 0.0;  // leaf: the prediction; split: the threshold
  std::uint64_t feature = 0;
  std::size_t right = 0;  // split: position of the right child (left is the next node)
  bool is_leaf() const noexcept { return right == 0; }
};

// A grown tree: nodes in pre-order, the root first, never empty.
struct Tree {
  std::vector<Node> nodes;
  // The columns a row must have for every split to be read: 1 + the largest
  // split feature (0 for a single leaf), saturating. Set by seal().
  std::uint64_t width = 0;
  void seal() noexcept;
  // The leaf value reached by one row of at least width() values.
  double route(const double* row) const noexcept {
    const Node* n = nodes.data();
    std::size_t at = 0;
    while (!n[at].is_leaf()) at = row[n[at].feature] <= n[at].value ? at + 1 : n[at].right;
    return n[at].value;
  }
  // The position of the left child of the split at `at`.
  static std::size_t left_of(std::size_t at) noexcept { return at + 1; }
};

struct Settings {
  std::optional<std::uint64_t> max_depth;  // absent: unlimited; the root has depth 0
  std::uint64_t min_samples_split = 2;
};

// Growers: pure functions of the data (row-major x of n_features columns) and
// the settings. The classifier's labels are given as class positions.
Tree grow_regressor(const Settings& s, std::span<const double> x, std::span<const double> y, std::size_t n_features);
Tree grow_classifier(const Settings& s, std::span<const double> x, std::span<const double> y, std::size_t n_features,
                     std::span<const double> classes);

// One count per entry of `classes` (ascending distinct labels): a label counts
// for the first class within 2^-52 of it, or for the first class when none is.
std::vector<std::size_t> count_classes(std::span<const double> y, std::span<const std::size_t> indices,
                                       std::span<const double> classes);
// The class with the most counts; among equal counts the one furthest down the list.
double majority_class(std::span<const double> y, std::span<const std::size_t> indices, std::span<const double> classes);

// Predictions of one tree for every row of x (checks included).
Tensor<double> predict_tree(const std::optional<Tree>& tree, const Tensor<double>& x);

// The node codec of the model file: pre-order, a leaf as flag 1 and its value,
// a split as flag 0, its feature, its threshold, then both subtrees.
void write_tree_node(persist::BinWriter& w, const Tree& t);
Tree read_tree_node(persist::BinReader& r);

class DecisionTreeRegressor : public Predictor<double>, public persist::Persistable {
 public:
  DecisionTreeRegressor(std::optional<std::uint64_t> max_depth, std::uint64_t min_samples_split)
      : settings_{max_depth, min_samples_split} {}

  void fit(const Tensor<double>& x, const Tensor<double>& y) override;
  Tensor<double> predict(const Tensor<double>& x) const override;
  void save(const std::string& path) const override;
  static DecisionTreeRegressor load(const std::string& path);

  const Settings& settings() const noexcept { return settings_; }
  const std::optional<Tree>& root() const noexcept { return root_; }

 private:
  Settings settings_;
  std::optional<Tree> root_;
};

class DecisionTreeClassifier : public Predictor<double>, public persist::Persistable {
 public:
  DecisionTreeClassifier(std::optional<std::uint64_t> max_depth, std::uint64_t min_samples_split)
      : settings_{max_depth, min_samples_split} {}

  void fit(const Tensor<double>& x, const Tensor<double>& y) override;
  Tensor<double> predict(const Tensor<double>& x) const override;
  void save(const std::string& path) const override;
  static DecisionTreeClassifier load(const std::string& path);

  const Settings& settings() const noexcept { return settings_; }
  const std::optional<Tree>& root() const noexcept { return root_; }
  const std::optional<std::vector<double>>& classes() const noexcept { return classes_; }

 private:
  Settings settings_;
  std::optional<Tree> root_;
  std::optional<std::vector<double>> classes_;
};

}  // namespace ondrel_ml::tree::decision_tree

namespace ondrel_ml::tree {
using decision_tree::DecisionTreeClassifier;
using decision_tree::DecisionTreeRegressor;
}  // namespace ondrel_ml::tree
