#pragma once
// Stacking ensembles: every base model is cross-validated with K folds to
// give out-of-fold predictions for all training rows (one meta column per
// base model), the meta model is fitted on those columns against the true
// targets, and every base model is refitted on all rows. The classifier is
// the same logic over classifiers: its meta features are the base models'
// predicted labels, not probabilities.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "ondrel_ml/traits.hpp"

namespace ondrel_ml::ensemble::stacking {

using voveve_zida::Tensor;
// Makes a new, unfitted base model on every call.
using BaseFactory = std::function<traits::BoxedPredictor<double>()>;

// `count` copies of one factory; base::MemoryLimit when their list cannot be held.
std::vector<BaseFactory> repeated_factory(const BaseFactory& make, std::uint64_t count);

class Stacking : public Predictor<double> {
 public:
  // InvalidParameter {"base_factories", "must provide at least one base
  // estimator"}, then {"cv_folds", "must be at least 2"}.
  Stacking(std::vector<BaseFactory> base_factories, traits::BoxedPredictor<double> meta_model, std::size_t cv_folds,
           std::uint64_t seed);

  // x 2-D and y one value per row; fewer rows than cv_folds is the fold
  // splitter's "cannot exceed number of samples". Every base model must give
  // one prediction per row it is shown (DimensionMismatch otherwise). Each
  // factory is called cv_folds + 1 times.
  void fit(const Tensor<double>& x, const Tensor<double>& y) override;
  // The meta model's predictions from the refitted base models' predictions.
  Tensor<double> predict(const Tensor<double>& x) const override;

  std::size_t cv_folds() const noexcept { return cv_folds_; }
  std::uint64_t seed() const noexcept { return seed_; }
  std::size_t n_base() const noexcept { return base_factories_.size(); }

 private:
  std::vector<BaseFactory> base_factories_;
  std::optional<std::vector<traits::BoxedPredictor<double>>> base_models_;
  traits::BoxedPredictor<double> meta_model_;
  std::size_t cv_folds_;
  std::uint64_t seed_;
};

class StackingRegressor : public Stacking {
 public:
  using Stacking::Stacking;
};

class StackingClassifier : public Stacking {
 public:
  using Stacking::Stacking;
};

}  // namespace ondrel_ml::ensemble::stacking

namespace ondrel_ml::ensemble {
using stacking::StackingClassifier;
using stacking::StackingRegressor;
}  // namespace ondrel_ml::ensemble
