#pragma once
// Keeps the k columns of x with the highest univariate scores against class
// labels. Ties keep the lower column index; NaN scores rank last.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_ml::feature_selection::select_k_best {

using voveve_zida::Tensor;

enum class ScoreFunction { Chi2, FClassif };

// "chi2" or "f_classif" in any case; nothing for any other name.
std::optional<ScoreFunction> score_function_named(std::string_view name);
// The same, refusing any other name.
ScoreFunction parse_score_function(std::string_view name);

class SelectKBest {
 public:
  // k is checked against the column count only at fit.
  SelectKBest(std::uint64_t k, ScoreFunction scoring) : k_(k), scoring_(scoring) {}

  // InvalidParameter {"k", "must be in [1, n_features]"} unless 1 <= k <= p,
  // then the score function's errors; a failed fit keeps the earlier state.
  void fit(const Tensor<double>& x, const Tensor<double>& y);
  // The selected columns of every row, ascending: [n, k]. An x wider than the
  // fitted one is served; one lacking a selected column is refused with
  // DimensionMismatch {fitted width, x's width}.
  Tensor<double> transform(const Tensor<double>& x) const;
  Tensor<double> fit_transform(const Tensor<double>& x, const Tensor<double>& y) {
    fit(x, y);
    return transform(x);
  }

  const std::optional<std::vector<double>>& scores() const noexcept { return scores_; }
  const std::optional<std::vector<std::uint64_t>>& selected_features() const noexcept { return selected_; }

 private:
  std::optional<std::vector<double>> scores_;
  std::optional<std::vector<std::uint64_t>> selected_;
  std::uint64_t k_;
  ScoreFunction scoring_;
};

}  // namespace ondrel_ml::feature_selection::select_k_best

namespace ondrel_ml::feature_selection {
using select_k_best::ScoreFunction;
using select_k_best::SelectKBest;
}  // namespace ondrel_ml::feature_selection
