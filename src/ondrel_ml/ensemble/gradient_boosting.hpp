#pragma once
// Gradient boosting over CART regression trees: a regressor fitting the
// pseudo-residuals of squared, absolute or Huber loss (optionally on a row
// sample per round), and a classifier growing one tree per class and round on
// softmax residuals. Leaves keep the plain mean of their residuals.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ondrel_ml/traits.hpp"
#include "ondrel_ml/tree/decision_tree.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_ml::ensemble::gradient_boosting {

using voveve_zida::Tensor;
using Tree = tree::decision_tree::Tree;

enum class BoostingLoss : std::uint8_t { Mse, Mae, Huber };

// The loss named "mse", "mae" or "huber" in any case; nothing for any other name.
std::optional<BoostingLoss> loss_named(std::string_view name);
// The same, refusing any other name.
BoostingLoss parse_loss(std::string_view name);

class GradientBoostingRegressor : public Predictor<double> {
 public:
  // InvalidParameter for no rounds (`n_estimators`), then for a rate outside (0, 1] (`learning_rate`).
  GradientBoostingRegressor(std::uint64_t n_estimators, double learning_rate, std::optional<std::uint64_t> max_depth,
                            BoostingLoss loss);

  void fit(const Tensor<double>& x, const Tensor<double>& y) override;
  Tensor<double> predict(const Tensor<double>& x) const override;

  const std::optional<double>& init_value() const noexcept { return init_value_; }
  const std::optional<std::vector<Tree>>& trees() const noexcept { return trees_; }

  // Settings: read by fit, never changed by it.
  std::optional<std::uint64_t> max_depth;
  std::uint64_t n_estimators;
  double learning_rate;
  std::uint64_t min_samples_split = 2;
  double huber_delta = 1.35;
  double subsample = 1.0;  // share of rows drawn per tree; 1.0 or more (or NaN): all rows
  std::uint64_t seed = 42;
  BoostingLoss loss;

 private:
  std::optional<double> init_value_;
  std::optional<std::vector<Tree>> trees_;
  std::uint64_t width_ = 0;  // 1 + the largest split feature of any tree
};

class GradientBoostingClassifier : public Predictor<double> {
 public:
  // The regressor's checks.
  GradientBoostingClassifier(std::uint64_t n_estimators, double learning_rate, std::optional<std::uint64_t> max_depth);

  void fit(const Tensor<double>& x, const Tensor<double>& y) override;
  Tensor<double> predict(const Tensor<double>& x) const override;
  // One row of class probabilities per row of x, classes in ascending order.
  Tensor<double> predict_proba(const Tensor<double>& x) const;

  const std::optional<std::vector<double>>& classes() const noexcept { return classes_; }
  const std::optional<std::vector<double>>& init_scores() const noexcept { return init_scores_; }
  // trees()[k]: class k's trees in round order.
  const std::optional<std::vector<std::vector<Tree>>>& trees() const noexcept { return trees_; }

  std::optional<std::uint64_t> max_depth;
  std::uint64_t n_estimators;
  double learning_rate;
  std::uint64_t min_samples_split = 2;

 private:
  std::optional<std::vector<double>> classes_;
  std::optional<std::vector<double>> init_scores_;
  std::optional<std::vector<std::vector<Tree>>> trees_;
  std::uint64_t width_ = 0;
};

}  // namespace ondrel_ml::ensemble::gradient_boosting

namespace ondrel_ml::ensemble {
using gradient_boosting::BoostingLoss;
using gradient_boosting::GradientBoostingClassifier;
using gradient_boosting::GradientBoostingRegressor;
}  // namespace ondrel_ml::ensemble
