#pragma once
// Searches over ridge regression's alpha by K-fold cross-validation. Each
// candidate gets its own shuffle from the caller's generator, continuing
// after the draws of the candidates before it, so candidates are not
// compared on the same folds. Among equal mean scores the later candidate
// wins, and a NaN mean always takes the lead from the one before it.
#include <cstddef>
#include <vector>

#include "ondrel_ml/linear/regression.hpp"
#include "ondrel_ml/model_selection.hpp"

namespace ondrel_ml::search {

using voveve_zida::Tensor;
using voveve_zida::random::Rng;

struct SearchResult {
  std::size_t best_index = 0;
  double best_score = 0.0;
  std::vector<double> mean_scores;
  std::vector<std::vector<double>> all_scores;
};

// InvalidParameter {"candidates", "must provide at least one candidate model"}
// for an empty list, before anything is drawn.
SearchResult grid_search_cv(const std::vector<linear::Ridge>& candidates, const Tensor<double>& x,
                            const Tensor<double>& y, std::size_t n_folds, Rng& rng);

// Each iteration draws alpha = u * (alpha_max - alpha_min) + alpha_min, then
// the shuffle of its folds. InvalidParameter {"n_iter", "must be at least 1"}
// for 0 iterations; a negative alpha ends the search with Ridge's refusal.
SearchResult random_search_cv(std::size_t n_iter, const Tensor<double>& x, const Tensor<double>& y,
                              std::size_t n_folds, Rng& rng, double alpha_min, double alpha_max);

}  // namespace ondrel_ml::search
