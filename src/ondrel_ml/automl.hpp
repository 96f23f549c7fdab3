#pragma once
// A small automatic model search: every pairing of a feature scaler with a
// regression model is scored by the mean R² over one shared set of K folds,
// and the first pairing with the highest mean is reported (unlike the alpha
// searches, where the later of equal means wins).
#include <cstddef>
#include <functional>
#include <vector>

#include "ondrel_ml/traits.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_ml::automl {

using voveve_zida::Tensor;
using voveve_zida::random::Rng;

// Factories make a new, unfitted scaler or model on every call; one may hold
// captured settings (a ridge factory holds its alpha).
struct SearchSpace {
  std::vector<std::function<traits::BoxedTransformer<double>()>> scalers;
  std::vector<std::function<traits::BoxedPredictor<double>()>> models;
};

struct PipelineSearchResult {
  double best_score;  // -infinity when no mean exceeded it
  std::size_t best_scaler_idx = 0;
  std::size_t best_model_idx = 0;
  // scores[s][m]: the mean fold score of scaler s with model m
  std::vector<std::vector<double>> scores;
};

// Checks, in order: InvalidParameter {"scalers", "search space must have at
// least one scaler"}; x 2-D with rows; y holding at least one value per row
// of x (DimensionMismatch {rows, y's element count}; y is read as a flat
// list, extra values ignored); then the fold split's own refusals. The
// generator serves the one shuffle of the folds. Every fold of every pairing
// fits a fresh scaler (on the training rows) and a fresh model.
PipelineSearchResult optimize_pipeline(const SearchSpace& space, const Tensor<double>& x, const Tensor<double>& y,
                                       std::size_t k_folds, Rng& rng);

}  // namespace ondrel_ml::automl
