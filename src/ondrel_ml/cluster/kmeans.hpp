#pragma once
// Batch k-means: Lloyd iterations from n_init random starts drawn from one
// generator, keeping the run with the smallest inertia (the earlier run on
// equal inertia). A run stops when the centroids move less than `tol` times
// the data's spread (the root of the mean column variance, rounded down to a
// power of two), so that the same data in other units takes the same steps.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ondrel_ml/persist/persistable.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_ml::cluster::kmeans {

using voveve_zida::Tensor;

class KMeans : public Persistable {
 public:
  // InvalidParameter {"n_clusters", "must be at least 1"} for 0 clusters,
  // then {"n_init", "must be at least 1"} for 0 runs.
  KMeans(std::size_t n_clusters, std::size_t max_iter, double tol, std::size_t n_init, std::uint64_t seed);

  // Refuses x holding a NaN or an infinity; a successful fit always keeps
  // centroids. Data too large or too small for its squared distances is
  // clustered in power-of-two units and the result brought back.
  void fit(const Tensor<double>& x);
  // Index of the nearest centroid of every row, as f64, shape [n]; rows and
  // centroids beyond the squares' range are compared in power-of-two units.
  Tensor<double> predict(const Tensor<double>& x) const;

  std::size_t n_clusters() const noexcept { return n_clusters_; }
  std::size_t n_features() const noexcept { return n_features_; }
  const std::optional<std::vector<double>>& centroids() const noexcept { return centroids_; }
  std::optional<double> inertia() const noexcept { return inertia_; }

  void save(const std::string& path) const override;
  // Refuses a file whose centroid count is not n_clusters * n_features, or
  // whose cluster or run count is 0, as not a valid model file.
  static KMeans load(const std::string& path);

 private:
  KMeans() = default;

  std::size_t n_clusters_ = 1;
  std::size_t max_iter_ = 0;
  double tol_ = 0.0;
  std::size_t n_init_ = 0;
  std::uint64_t seed_ = 0;
  std::optional<std::vector<double>> centroids_;
  std::size_t n_features_ = 0;
  std::optional<double> inertia_;
};

}  // namespace ondrel_ml::cluster::kmeans

namespace ondrel_ml::cluster {
using kmeans::KMeans;
}  // namespace ondrel_ml::cluster
