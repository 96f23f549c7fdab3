/*
 * Scores ridge candidates one after another by cross-validation, from a given list or from random
 * alphas. Both searches append each candidate's scores to one result and choose the winner only at
 * the end, so an exception midway returns nothing partial.
 */
#include "ondrel_ml/search.hpp"

#include <string>
#include <utility>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_ml/error.hpp"

namespace ondrel_ml::search {

namespace {

void record(SearchResult& r, std::vector<double> scores) {
  double sum = 0.0;
  for (double s : scores) sum += s;
  r.mean_scores.push_back(sum / static_cast<double>(scores.size()));
  // Moved last, since the mean above still needs the scores and their count.
  r.all_scores.push_back(std::move(scores));
}

void pick_best(SearchResult& r) {
  r.best_index = 0;
  for (std::size_t i = 1; i < r.mean_scores.size(); ++i)
    if (!(r.mean_scores[r.best_index] > r.mean_scores[i])) r.best_index = i;
  r.best_score = r.mean_scores[r.best_index];
}

}  // namespace

SearchResult grid_search_cv(const std::vector<linear::Ridge>& candidates, const Tensor<double>& x,
                            const Tensor<double>& y, std::size_t n_folds, Rng& rng) {
  if (candidates.empty())
    throw MlError::invalid_parameter("candidates", "must provide at least one candidate model");
  SearchResult r;
  for (const linear::Ridge& c : candidates) record(r, model_selection::cross_val_score(c, x, y, n_folds, rng));
  pick_best(r);
  return r;
}

SearchResult random_search_cv(std::size_t n_iter, const Tensor<double>& x, const Tensor<double>& y,
                              std::size_t n_folds, Rng& rng, double alpha_min, double alpha_max) {
  if (n_iter == 0) throw MlError::invalid_parameter("n_iter", "must be at least 1");
  // Every draw keeps its mean and its fold scores.
  const std::uint64_t per_draw =
      base::bytes_plus(sizeof(double) + sizeof(std::vector<double>), base::bytes_for(n_folds, sizeof(double)));
  // Asked before the loop, so a refusal leaves the generator untouched.
  base::require_memory(base::bytes_for(n_iter, per_draw), "the scores of " + std::to_string(n_iter) + " random draws");
  const double width = alpha_max - alpha_min;
  SearchResult r;
  for (std::size_t i = 0; i < n_iter; ++i) {
    base::check_cancel();
    // Drawn before the folds from the same generator; swapping the two would change seeded
    // results. Bounds 1 and 5 with u = 0.25 give 2.
    const double alpha = rng.next_f64() * width + alpha_min;
    const linear::Ridge candidate(alpha);
    record(r, model_selection::cross_val_score(candidate, x, y, n_folds, rng));
  }
  pick_best(r);
  return r;
}

}  // namespace ondrel_ml::search
