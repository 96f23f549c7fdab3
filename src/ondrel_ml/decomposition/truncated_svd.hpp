#pragma once
// The projection of PCA without centring: the leading right singular vectors
// of x itself, with the signs the tensor core's SVD gives them.
#include <cstdint>
#include <optional>
#include <vector>

#include "ondrel_ml/traits.hpp"

namespace ondrel_ml::decomposition::truncated_svd {

using voveve_zida::Tensor;
using Vec = std::optional<std::vector<double>>;

class TruncatedSVD : public Transformer<double> {
 public:
  // InvalidParameter {"n_components", "must be at least 1"} for 0.
  explicit TruncatedSVD(std::uint64_t n_components);

  // Keeps k = min(n, p, n_components) axes and lowers n_components to k.
  void fit(const Tensor<double>& x) override;
  Tensor<double> transform(const Tensor<double>& x) const override;

  std::uint64_t n_components() const noexcept { return n_components_; }
  std::uint64_t n_features() const noexcept { return n_features_; }
  const Vec& components() const noexcept { return components_; }
  const Vec& singular_values() const noexcept { return singular_values_; }
  const Vec& explained_variance() const noexcept { return explained_variance_; }
  const std::optional<double>& total_variance() const noexcept { return total_variance_; }
  Vec explained_variance_ratio() const;

 private:
  std::uint64_t n_components_;
  std::uint64_t n_features_ = 0;
  Vec components_, singular_values_, explained_variance_;
  std::optional<double> total_variance_;
};

}  // namespace ondrel_ml::decomposition::truncated_svd

namespace ondrel_ml::decomposition {
using truncated_svd::TruncatedSVD;
}  // namespace ondrel_ml::decomposition
