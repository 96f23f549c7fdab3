#pragma once
// Principal component analysis of column-centred data [n, p] through the
// tensor core's Jacobi SVD. Each axis keeps the sign the SVD gives it. Fit
// keeps k = min(n, p, n_components) axes and lowers n_components to k, so a
// refit on wider data cannot regain axes an earlier fit dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ondrel_ml/persist/persistable.hpp"
#include "ondrel_ml/traits.hpp"

namespace ondrel_ml::decomposition::pca {

using voveve_zida::Tensor;
using Vec = std::optional<std::vector<double>>;

class PCA : public Transformer<double>, public Persistable {
 public:
  // InvalidParameter {"n_components", "must be at least 1"} for 0.
  explicit PCA(std::uint64_t n_components);

  void fit(const Tensor<double>& x) override;
  // (x - mean) projected on the kept axes: [m, k].
  Tensor<double> transform(const Tensor<double>& x) const override;
  void save(const std::string& path) const override;
  // Refuses a file whose vectors disagree with its counts (mean of n_features,
  // components of n_components × n_features, variances of n_components).
  static PCA load(const std::string& path);

  std::uint64_t n_components() const noexcept { return n_components_; }
  std::uint64_t n_features() const noexcept { return n_features_; }
  const Vec& mean() const noexcept { return mean_; }
  const Vec& components() const noexcept { return components_; }
  const Vec& explained_variance() const noexcept { return explained_variance_; }
  const std::optional<double>& total_variance() const noexcept { return total_variance_; }
  // explained_variance / total_variance (0 for data without variance);
  // absent before a fit.
  Vec explained_variance_ratio() const;

 private:
  PCA() = default;
  std::uint64_t n_components_ = 0;
  std::uint64_t n_features_ = 0;
  Vec mean_, components_, explained_variance_;
  std::optional<double> total_variance_;
};

}  // namespace ondrel_ml::decomposition::pca

namespace ondrel_ml::decomposition {
using pca::PCA;
}  // namespace ondrel_ml::decomposition
