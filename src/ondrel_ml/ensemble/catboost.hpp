#pragma once
// Boosting with oblivious trees: every node of one level tests the same
// feature against the same threshold, so a row's leaf is the binary number of
// its test outcomes. The regressor advances its training scores in an ordered
// fashion: each row by a tree fitted only on the rows before it in one fixed
// shuffle of the rows. The classifier fits log-loss residuals of 0/1 labels.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ondrel_ml/traits.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_ml::ensemble::catboost {

using voveve_zida::Tensor;

// Depths from this one on give leaf tables of 2^60 entries and more, which
// no machine holds (and whose indices would overflow).
inline constexpr std::uint64_t kDepthLimit = 60;

struct ObliviousTree {
  std::vector<std::pair<std::size_t, double>> splits;  // (feature, threshold) per level, top first
  std::vector<double> leaf_values;                     // 2^depth values
  std::size_t depth = 0;

  // The leaf of one row: one bit per level, the top level most significant;
  // 1 when the value is greater than the threshold (never for NaN).
  std::size_t leaf_index(const double* row) const noexcept {
    std::size_t idx = 0;
    for (const auto& [f, t] : splits) idx = idx * 2 + (row[f] > t ? 1 : 0);
    return idx;
  }
  double value(const double* row) const noexcept { return leaf_values[leaf_index(row)]; }
};

// Grows one tree of `depth` levels on the row-major x (n_rows >= 1) and the
// residuals. Each level's test is the one whose children (over the whole
// level) have the largest between-children sum of squares of the residuals;
// the first such (lowest feature, then lowest threshold) among equal scores.
ObliviousTree fit_oblivious_tree(std::span<const double> x, std::span<const double> residuals, std::size_t n_rows,
                                 double l2_reg, std::pair<std::size_t, std::size_t> features_depth);

struct CatBoostSettings {
  std::uint64_t n_estimators = 100;
  double learning_rate = 0.1;
  std::uint64_t max_depth = 6;
  double l2_reg = 3.0;
};

// What both oblivious-tree ensembles hold; they differ in their loss.
class CatBoostModel : public Predictor<double> {
 public:
  // InvalidParameter, in this order: no rounds (`n_estimators`), a rate outside
  // (0, 1] (`learning_rate`), depth 0 (`max_depth`), a negative or NaN `l2_reg`.
  CatBoostModel(std::uint64_t n_estimators, double learning_rate, std::uint64_t max_depth, double l2_reg);
  const std::optional<std::vector<ObliviousTree>>& trees() const noexcept { return trees_; }
  double init_score() const noexcept { return init_score_; }

  CatBoostSettings settings;

 protected:
  std::optional<std::vector<ObliviousTree>> trees_;
  double init_score_ = 0.0;
  std::uint64_t width_ = 0;  // 1 + the largest split feature
};

class CatBoostRegressor : public CatBoostModel {
 public:
  using CatBoostModel::CatBoostModel;
  void fit(const Tensor<double>& x, const Tensor<double>& y) override;
  Tensor<double> predict(const Tensor<double>& x) const override;
};

// Labels 0 and 1; predicts 1 where the probability is at least 0.5.
class CatBoostClassifier : public CatBoostModel {
 public:
  using CatBoostModel::CatBoostModel;
  void fit(const Tensor<double>& x, const Tensor<double>& y) override;
  Tensor<double> predict(const Tensor<double>& x) const override;
};

}  // namespace ondrel_ml::ensemble::catboost

namespace ondrel_ml::ensemble {
using catboost::CatBoostClassifier;
using catboost::CatBoostRegressor;
}  // namespace ondrel_ml::ensemble
