/*
 * Decomposes the data as given, without subtracting a mean, and projects later rows on the axes
 * found. Fit replaces the axes, singular values and variances together with the width and axis
 * count that transform relies on, so transform needs a fit first.
 */
#include "ondrel_ml/decomposition/truncated_svd.hpp"

#include <algorithm>
#include <utility>

#include "ondrel_ml/internal/checks.hpp"
#include "ondrel_ml/internal/projection.hpp"

namespace ondrel_ml::decomposition::truncated_svd {

TruncatedSVD::TruncatedSVD(std::uint64_t n_components) : n_components_(n_components) {
  if (n_components == 0) throw MlError::invalid_parameter("n_components", "must be at least 1");
}

void TruncatedSVD::fit(const Tensor<double>& x) {
  internal::require_samples(x);
  internal::require_finite(x);
  const std::size_t n = x.shape()[0], p = x.shape()[1];
  n_features_ = p;
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>({n, p, n_components_}));
  // leading_axes is handed a buffer of its own, while x is const and belongs to the caller, hence
  // the copy.
  std::vector<double> a(x.raw(), x.raw() + n * p);
  internal::Axes axes = internal::leading_axes(std::move(a), n, p, k);
  components_ = std::move(axes.components);
  singular_values_ = std::move(axes.singular_values);
  explained_variance_ = std::move(axes.explained_variance);
  total_variance_ = axes.total_variance;
  // Keeps the count equal to the axes held; a later fit therefore starts from this lowered number.
  n_components_ = k;
}

Tensor<double> TruncatedSVD::transform(const Tensor<double>& x) const {
  internal::require_fitted(components_.has_value());
  internal::require_samples(x);
  internal::require_width(x, n_features_);
  internal::require_finite(x);
  // The null pointer stands where PCA passes its mean.
  return internal::project(x, nullptr, *components_, n_components_);
}

Vec TruncatedSVD::explained_variance_ratio() const {
  if (!explained_variance_ || !total_variance_) return std::nullopt;
  return internal::variance_ratio(*explained_variance_, *total_variance_);
}

}  // namespace ondrel_ml::decomposition::truncated_svd
