#pragma once
// Mini-batch k-means: the first batch seeds k centroids with k of its rows,
// then every row (the seeding rows included) moves its nearest centroid by a
// running mean, c += (x - c) / count.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_ml::online::online_kmeans {

using voveve_zida::Tensor;

class OnlineKMeans {
 public:
  // InvalidParameter {"n_clusters", "must be at least 1"} for 0 clusters.
  OnlineKMeans(std::size_t n_clusters, std::uint64_t seed);

  void partial_fit(const Tensor<double>& x);
  Tensor<double> predict(const Tensor<double>& x) const;

  const std::optional<std::vector<double>>& centroids() const noexcept { return centroids_; }
  std::uint64_t n_samples_seen() const noexcept { return n_samples_seen_; }

 private:
  std::vector<std::uint64_t> counts_;
  std::optional<std::vector<double>> centroids_;
  std::size_t n_clusters_;
  std::uint64_t seed_;
  std::size_t n_features_ = 0;
  std::uint64_t n_samples_seen_ = 0;
};

}  // namespace ondrel_ml::online::online_kmeans

namespace ondrel_ml::online {
using online_kmeans::OnlineKMeans;
}  // namespace ondrel_ml::online
