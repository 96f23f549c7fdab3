#pragma once
// Bottom-up hierarchical clustering: the whole merge tree under a
// Lance-Williams linkage, then cut into n_clusters clusters by undoing the
// last n_clusters - 1 merges.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_ml::cluster::agglomerative {

using voveve_zida::Tensor;

// The order is the encoding, 0 to 3.
enum class Linkage : std::uint8_t { Single, Complete, Average, Ward };

// The linkage named "single", "complete", "average" or "ward" in any case.
std::optional<Linkage> linkage_named(std::string_view name);
// The same, refusing any other name.
Linkage parse_linkage(std::string_view name);

// Sample i is cluster i; the cluster made by merge k is cluster n + k.
struct Merge {
  std::size_t left;   // id in the lower slot
  std::size_t right;  // id in the higher slot
  double distance;    // Euclidean for every linkage (Ward's square root taken)
  std::size_t size;
};

class AgglomerativeClustering {
 public:
  // InvalidParameter {"n_clusters", "must be at least 1"} for 0 clusters.
  AgglomerativeClustering(std::size_t n_clusters, Linkage linkage);

  void fit(const Tensor<double>& x);

  const std::optional<std::vector<Merge>>& merges() const noexcept { return merges_; }
  const std::optional<std::vector<std::uint64_t>>& labels() const noexcept { return labels_; }
  // The labels of the last fit; NotFitted before one.
  const std::vector<std::uint64_t>& fitted_labels() const;

 private:
  std::optional<std::vector<Merge>> merges_;
  std::optional<std::vector<std::uint64_t>> labels_;
  std::size_t n_clusters_;
  Linkage linkage_;
};

}  // namespace ondrel_ml::cluster::agglomerative

namespace ondrel_ml::cluster {
using agglomerative::AgglomerativeClustering;
using agglomerative::Linkage;
}  // namespace ondrel_ml::cluster
