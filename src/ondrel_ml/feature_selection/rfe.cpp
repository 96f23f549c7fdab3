/*
 * Backward elimination over a boolean mask of columns. Each round of fit turns the mask into an
 * ascending index list, fits on just those columns, and clears the mask where the weights are
 * weakest. transform builds its list from the stored mask with the same helper, so its output has
 * the column order of the rounds.
 */
#include "ondrel_ml/feature_selection/rfe.hpp"

#include <cmath>
#include <cstddef>
#include <utility>

#include "base/cancel.hpp"
#include "base/sort.hpp"
#include "ondrel_ml/error.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "ondrel_ml/internal/columns.hpp"

namespace ondrel_ml::feature_selection::rfe {

namespace {

std::vector<std::uint64_t> kept_columns(const std::vector<bool>& support) {
  std::vector<std::uint64_t> out;
  for (std::size_t j = 0; j < support.size(); ++j)
    if (support[j]) out.push_back(j);
  return out;
}

}  // namespace

void RFE::fit(const linear::LinearRegression& estimator, const Tensor<double>& x, const Tensor<double>& y) {
  if (x.ndim() != 2) throw MlError::dimension_mismatch(2, x.ndim());
  const std::size_t p = x.shape()[1];
  const std::uint64_t k = n_features_to_select_;
  if (k == 0 || k > p) throw MlError::invalid_parameter("n_features_to_select", "must be in [1, n_features]");
  // A step of 0 would make every round drop nothing, and the loop would never end.
  if (step_ == 0) throw MlError::invalid_parameter("step", "must be at least 1");
  // Checked here, where columns are named as the caller counts them; the
  // fits of the rounds refuse a non-finite y at its own row.
  internal::require_finite(x);
  std::vector<bool> support(p, true);
  std::vector<std::uint64_t> ranking(p, 1);
  for (;;) {
    base::check_cancel();
    const std::vector<std::uint64_t> remaining = kept_columns(support);
    const std::size_t u = remaining.size();
    if (k >= u) break;
    linear::LinearRegression model = estimator;
    model.fit(internal::take_columns(x, remaining, p), y);
    if (!model.weights()) throw MlError::not_fitted();
    const std::vector<double>& w = *model.weights();
    std::vector<std::pair<std::size_t, double>> order(u);
    for (std::size_t m = 0; m < u; ++m) order[m] = {m, std::fabs(w[m])};
    // a NaN importance ties with every other: the merge sort stays defined
    base::sort::stable_merge_sort(order, [](const auto& a, const auto& b) { return a.second < b.second; });
    // The cap makes the last round land exactly on k: with p = 10, k = 3 and step 4, the rounds
    // drop 4 and then 3. The subtraction cannot wrap, since the loop goes on only while k < u.
    const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(u - k, step_));
    for (std::size_t t = 0; t < drop; ++t) {
      // Weights are numbered by position in the narrowed matrix, so remaining maps them back to
      // columns of x.
      const std::size_t col = remaining[order[t].first];
      support[col] = false;
      // In that example the first round ranks 12 - 10 = 2 and the second 12 - 6 = 6.
      ranking[col] = (p + 2) - u;
    }
  }
  support_ = std::move(support);
  ranking_ = std::move(ranking);
}

Tensor<double> RFE::transform(const Tensor<double>& x) const {
  if (!support_) throw MlError::not_fitted();
  return internal::take_columns(x, kept_columns(*support_), support_->size());
}

}  // namespace ondrel_ml::feature_selection::rfe
