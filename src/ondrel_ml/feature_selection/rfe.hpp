#pragma once
// Recursive feature elimination: a linear regression is refitted on the
// columns still in play and the `step` columns with the smallest absolute
// coefficients are dropped, until n_features_to_select remain. A kept column
// ranks 1; a dropped one ranks 2 plus the number dropped before its round,
// so later rounds give higher ranks.
#include <cstdint>
#include <optional>
#include <vector>

#include "ondrel_ml/linear/regression.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_ml::feature_selection::rfe {

using voveve_zida::Tensor;

class RFE {
 public:
  RFE(std::uint64_t n_features_to_select, std::uint64_t step)
      : n_features_to_select_(n_features_to_select), step_(step) {}

  // Each round fits a copy of the estimator; a failed fit keeps the earlier
  // result. With n_features_to_select = p nothing is fitted and y is unread.
  void fit(const linear::LinearRegression& estimator, const Tensor<double>& x, const Tensor<double>& y);
  // The kept columns in increasing order. An x wider than the fitted one is
  // served; one lacking a kept column is refused with DimensionMismatch
  // {fitted width, x's width}.
  Tensor<double> transform(const Tensor<double>& x) const;

  const std::optional<std::vector<bool>>& support() const noexcept { return support_; }
  const std::optional<std::vector<std::uint64_t>>& ranking() const noexcept { return ranking_; }

 private:
  std::uint64_t n_features_to_select_;
  std::uint64_t step_;
  std::optional<std::vector<bool>> support_;
  std::optional<std::vector<std::uint64_t>> ranking_;
};

}  // namespace ondrel_ml::feature_selection::rfe

namespace ondrel_ml::feature_selection {
using rfe::RFE;
}  // namespace ondrel_ml::feature_selection
