#pragma once
// Density clustering: a sample with at least min_samples samples (itself
// included) within eps is a core point; clusters grow from the core points
// in sample order, each grown completely before the next starts; samples no
// cluster reaches are noise (-1).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_ml::cluster::dbscan {

using voveve_zida::Tensor;

class DBSCAN {
 public:
  // InvalidParameter {"eps", "must be positive"} for eps not above 0 (NaN included),
  // then {"min_samples", "must be at least 1"} for 0.
  DBSCAN(double eps, std::size_t min_samples);

  void fit(const Tensor<double>& x);
  // fit, then the labels as f64 (noise -1.0), shape [n].
  Tensor<double> fit_predict(const Tensor<double>& x);

  const std::optional<std::vector<std::int64_t>>& labels() const noexcept { return labels_; }
  // The labels, refused before a fit.
  const std::vector<std::int64_t>& fitted_labels() const;
  std::optional<std::size_t> n_clusters_found() const noexcept { return n_clusters_found_; }

 private:
  double eps_;
  std::size_t min_samples_;
  std::optional<std::vector<std::int64_t>> labels_;
  std::optional<std::size_t> n_clusters_found_;
};

}  // namespace ondrel_ml::cluster::dbscan

namespace ondrel_ml::cluster {
using dbscan::DBSCAN;
}  // namespace ondrel_ml::cluster
