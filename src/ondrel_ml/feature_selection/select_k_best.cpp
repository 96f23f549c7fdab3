#include "ondrel_ml/feature_selection/select_k_best.hpp"

#include <algorithm>
#include <utility>

#include "base/ascii.hpp"
#include "base/sort.hpp"
#include "ondrel_ml/error.hpp"
#include "ondrel_ml/feature_selection/scoring.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "ondrel_ml/internal/columns.hpp"

namespace ondrel_ml::feature_selection::select_k_best {

// No other name lower-cases to one of the two: the names are ASCII, and no
// non-ASCII letter lower-cases to one of their letters.
std::optional<ScoreFunction> score_function_named(std::string_view name) {
  if (base::ascii::equals_nocase(name, "chi2")) return ScoreFunction::Chi2;
  if (base::ascii::equals_nocase(name, "f_classif")) return ScoreFunction::FClassif;
  return std::nullopt;
}

ScoreFunction parse_score_function(std::string_view name) {
  if (auto score = score_function_named(name)) return *score;
  throw MlError::refused("scoring must be 'chi2' or 'f_classif'");
}

void SelectKBest::fit(const Tensor<double>& x, const Tensor<double>& y) {
  if (x.ndim() != 2) throw MlError::dimension_mismatch(2, x.ndim());
  const std::size_t p = x.shape()[1];
  if (k_ == 0 || k_ > p) throw MlError::invalid_parameter("k", "must be in [1, n_features]");
  internal::require_finite(x);
  std::vector<double> scores = scoring_ == ScoreFunction::Chi2 ? chi2(x, y) : f_classif(x, y);
  // descending, ties in column order, NaN scores after every number
  const std::vector<std::size_t> order = base::sort::stable_order(scores, false);
  std::vector<std::uint64_t> kept(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k_));
  std::sort(kept.begin(), kept.end());
  scores_ = std::move(scores);
  selected_ = std::move(kept);
}

Tensor<double> SelectKBest::transform(const Tensor<double>& x) const {
  if (!selected_) throw MlError::not_fitted();
  return internal::take_columns(x, *selected_, scores_->size());
}

}  // namespace ondrel_ml::feature_selection::select_k_best
