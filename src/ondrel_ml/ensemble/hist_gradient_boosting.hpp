#pragma once
// Histogram gradient boosting: every feature is quantised once per fit into
// one-byte bins, and each round grows one regression tree best-first from
// per-bin sums of the rows' gradients and hessians. Only the smaller child of
// a split is scanned; the larger one's histograms are the parent's minus the
// smaller one's. Trees split on raw values (a bin edge), so prediction walks
// unbinned rows.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ondrel_ml/traits.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_ml::ensemble::hist_gradient_boosting {

using voveve_zida::Tensor;

// The largest number of bins a feature can have: a bin index is one byte.
inline constexpr std::size_t kMaxBins = 256;

struct BinMapper {
  std::vector<std::vector<double>> bin_edges;  // per feature, ascending; bin k covers [edge k, edge k+1)
  std::vector<std::size_t> n_bins;             // per feature, at least 1
  std::size_t max_bins = kMaxBins;

  // Edges from the row-major x (n_rows >= 1): midpoints between the distinct
  // values when there are at most max_bins of them, else quantiles.
  static BinMapper fit(std::span<const double> x, std::size_t n_rows, std::size_t n_features, std::size_t max_bins);
  // The feature-major binned matrix: the bin of row r in feature f at f * n_rows + r.
  std::vector<std::uint8_t> transform(std::span<const double> x, std::size_t n_rows, std::size_t n_features) const;
};

// Gradient sum, hessian sum and row count of one bin. Counts wrap as unsigned
// 32-bit integers.
struct HistBin {
  double sum_gradients = 0.0;
  double sum_hessians = 0.0;
  std::uint32_t count = 0;
};

struct FeatureHistogram {
  std::vector<HistBin> bins;
  explicit FeatureHistogram(std::size_t n_bins = 0) : bins(n_bins) {}
  // Entry by entry, this minus `child` (which is at least as long).
  FeatureHistogram subtract(const FeatureHistogram& child) const;
};

// One histogram per feature over the listed rows, each bin summed in the
// order of `rows`. With unit_hessians every hessian is 1.0 and the hessian
// sums are the counts (exactly what adding the ones would give).
std::vector<FeatureHistogram> build_histograms(std::span<const std::uint8_t> binned, std::span<const double> gradients,
                                               std::span<const double> hessians, bool unit_hessians,
                                               std::size_t n_rows, const BinMapper& mapper,
                                               std::span<const std::size_t> rows);

struct SplitCandidate {
  std::size_t feature = 0;
  std::size_t bin = 0;  // bins 0 ..= bin go left
  double gain = 0.0;
  double left_gradient = 0.0;
  double left_hessian = 0.0;
  std::uint32_t left_count = 0;
  std::size_t leaf = 0;  // the pending leaf it would split, while queued
};

// The best split of one node: the largest gain strictly above min_gain_to_split,
// the first found (lowest feature, then lowest bin) among equal gains.
std::optional<SplitCandidate> find_best_split(std::span<const FeatureHistogram> histograms,
                                              std::span<const std::size_t> n_bins, double l2_reg,
                                              double min_gain_to_split, std::size_t min_samples_leaf);

// A node of a grown tree, stored flat in pre-order: a split's left child
// follows it, its right child is at `right` (0 for a leaf).
struct HistNode {
  double value = 0.0;  // leaf: the Newton step; split: the threshold
  std::size_t feature = 0;
  std::size_t right = 0;
  bool is_leaf() const noexcept { return right == 0; }
};

// A grown tree. A row goes left when its value is below the threshold or
// NaN, exactly the rows whose bins went left while the tree grew.
struct HistTree {
  std::vector<HistNode> nodes;
  std::uint64_t width = 0;  // 1 + the largest split feature (0 for a single leaf)
  std::size_t depth = 0;    // splits on the longest path
  // out[i] = leaf(row i) * factor + out[i] for the n rows of the row-major x
  // (p columns, at least width).
  void add_scores(const double* x, std::size_t n, std::size_t p, double factor, double* out) const noexcept;
  double route(const double* row) const noexcept {
    const HistNode* n = nodes.data();
    std::size_t at = 0;
    while (!n[at].is_leaf()) at = !(row[n[at].feature] >= n[at].value) ? at + 1 : n[at].right;
    return n[at].value;
  }
};

// The rows of every leaf of a grown tree, with its value (filled only when asked).
struct LeafRows {
  double value = 0.0;
  std::vector<std::size_t> rows;
};

struct GrowSettings {
  double l2_reg = 0.0;
  double min_gain_to_split = 0.0;
  std::size_t max_leaf_nodes = 31;
  std::optional<std::size_t> max_depth;
  std::size_t min_samples_leaf = 1;
};

// Grows one tree best-first on the rows listed (a row listed twice counts
// twice). feature_gains and split_counts (one entry per feature) are added to.
HistTree build_hist_tree(std::span<const std::uint8_t> binned, std::span<const double> gradients,
                         std::span<const double> hessians, bool unit_hessians, const GrowSettings& s,
                         std::size_t n_rows, const BinMapper& mapper, std::span<const std::size_t> sample_indices,
                         std::span<double> feature_gains, std::span<std::uint64_t> split_counts,
                         std::vector<LeafRows>* leaves = nullptr);

// Settings and fitted state shared by the regressor and the classifier.
struct HistBoostingSettings {
  std::optional<std::uint64_t> max_depth;
  std::optional<std::uint64_t> n_iter_no_change;  // absent: no early stopping
  std::uint64_t n_estimators = 100;
  double learning_rate = 0.1;
  std::uint64_t max_leaf_nodes = 31;
  std::uint64_t min_samples_leaf = 1;
  std::uint64_t max_bins = kMaxBins;
  double l2_regularization = 0.0;
  double min_gain_to_split = 0.0;
  double subsample = 1.0;
  std::uint64_t seed = 42;
  double validation_fraction = 0.1;
};

// What both histogram ensembles hold; they differ in their loss.
class HistGradientBoostingModel : public Predictor<double> {
 public:
  // InvalidParameter, in this order: no rounds (`n_estimators`), a rate outside
  // (0, 1] (`learning_rate`), fewer than two leaves (`max_leaf_nodes`).
  HistGradientBoostingModel(std::uint64_t n_estimators, double learning_rate, std::uint64_t max_leaf_nodes);
  const std::optional<std::vector<HistTree>>& trees() const noexcept { return trees_; }
  const std::optional<BinMapper>& bin_mapper() const noexcept { return bin_mapper_; }
  double baseline() const noexcept { return baseline_; }

  HistBoostingSettings settings;

 protected:
  // The raw scores of the rows of x (checks included).
  std::vector<double> raw_scores(const Tensor<double>& x, bool fitted) const;
  // Keeps what a fit made.
  void keep(std::vector<HistTree> trees, BinMapper mapper, double baseline, std::uint64_t n_features,
            std::uint64_t width) {
    trees_ = std::move(trees);
    bin_mapper_ = std::move(mapper);
    baseline_ = baseline;
    n_features_ = n_features;
    width_ = width;
  }

  std::optional<std::vector<HistTree>> trees_;
  std::optional<BinMapper> bin_mapper_;
  double baseline_ = 0.0;
  std::uint64_t n_features_ = 0;
  std::uint64_t width_ = 0;  // 1 + the largest split feature
};

class HistGradientBoostingRegressor : public HistGradientBoostingModel {
 public:
  using HistGradientBoostingModel::HistGradientBoostingModel;
  void fit(const Tensor<double>& x, const Tensor<double>& y) override;
  Tensor<double> predict(const Tensor<double>& x) const override;
  // Per feature: the summed gains and the number of splits of the last fit.
  const std::optional<std::vector<double>>& feature_gains() const noexcept { return feature_gains_; }
  const std::optional<std::vector<std::uint64_t>>& split_counts() const noexcept { return split_counts_; }

 private:
  std::optional<std::vector<double>> feature_gains_;
  std::optional<std::vector<std::uint64_t>> split_counts_;
};

// Exactly two classes; the larger label is the positive one.
class HistGradientBoostingClassifier : public HistGradientBoostingModel {
 public:
  using HistGradientBoostingModel::HistGradientBoostingModel;
  void fit(const Tensor<double>& x, const Tensor<double>& y) override;
  Tensor<double> predict(const Tensor<double>& x) const override;
  const std::optional<std::vector<double>>& classes() const noexcept { return classes_; }

 private:
  std::optional<std::vector<double>> classes_;
};

}  // namespace ondrel_ml::ensemble::hist_gradient_boosting

namespace ondrel_ml::ensemble {
using hist_gradient_boosting::HistGradientBoostingClassifier;
using hist_gradient_boosting::HistGradientBoostingRegressor;
}  // namespace ondrel_ml::ensemble
