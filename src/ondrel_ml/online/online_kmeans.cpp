/*
 * Clusters a stream of batches. The state is a row-major matrix of centroids, a row count per
 * cluster and the feature width; partial_fit advances it and predict only reads it. The first
 * batch supplies the starting centroids from its own rows, and later batches continue from the
 * stored matrix and must match its width. predict needs an earlier successful partial_fit.
 */
#include "ondrel_ml/online/online_kmeans.hpp"

#include <string>
#include <utility>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_ml/cluster/centroids.hpp"
#include "ondrel_ml/internal/checks.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_ml::online::online_kmeans {

namespace centroids = cluster::centroids;

namespace {

// The cluster count, checked before its per-cluster counts are allocated.
std::size_t checked_clusters(std::size_t n_clusters) {
  if (n_clusters == 0) throw MlError::invalid_parameter("n_clusters", "must be at least 1");
  base::require_memory(base::bytes_for(n_clusters, sizeof(std::uint64_t)),
                       "the sample counts of " + std::to_string(n_clusters) + " clusters");
  return n_clusters;
}

}  // namespace

OnlineKMeans::OnlineKMeans(std::size_t n_clusters, std::uint64_t seed)
    : counts_(checked_clusters(n_clusters), 0), n_clusters_(n_clusters), seed_(seed) {}

void OnlineKMeans::partial_fit(const Tensor<double>& x) {
  internal::require_samples(x);
  internal::require_finite(x);
  const std::size_t n = x.shape()[0], d = x.shape()[1];
  const double* in = x.raw();
  // The update works on copies so that a failing batch leaves the model as it was.
  std::vector<double> c;
  std::vector<std::uint64_t> counts;
  if (!centroids_) {
    // Only the first batch has this minimum, since each centroid starts from one of its rows;
    // later batches may be smaller than n_clusters_.
    if (n < n_clusters_)
      throw MlError::invalid_parameter("n_clusters", "first batch must have at least n_clusters samples");
    voveve_zida::random::Rng rng(seed_);
    const std::vector<std::size_t> rows = centroids::choose_rows(rng, n, n_clusters_);
    c.resize(n_clusters_ * d);
    for (std::size_t j = 0; j < n_clusters_; ++j)
      for (std::size_t i = 0; i < d; ++i) c[j * d + i] = in[rows[j] * d + i];
    counts.assign(n_clusters_, 0);
  } else {
    internal::require_width(x, n_features_);
    c = *centroids_;
    counts = counts_;
  }
  base::CancelCounter cancel;
  for (std::size_t r = 0; r < n; ++r) {
    cancel.add(n_clusters_ * (d + 1));
    const double* row = in + r * d;
    // Distances are taken to the centroids as already moved by earlier rows, so the order of the
    // rows affects the result.
    const std::size_t l = centroids::nearest(row, c.data(), n_clusters_, d);
    // The count is raised before dividing, so eta is 1 for a cluster's first row, which replaces
    // the starting centroid outright. With a centroid at 2, row 6 moves it to 6, then row 8 (eta
    // 0.5) to 7.
    const double eta = 1.0 / static_cast<double>(++counts[l]);
    double* cl = c.data() + l * d;
    for (std::size_t i = 0; i < d; ++i) cl[i] = cl[i] + (row[i] - cl[i]) * eta;
  }
  centroids_ = std::move(c);
  counts_ = std::move(counts);
  n_features_ = d;
  n_samples_seen_ += n;
}

Tensor<double> OnlineKMeans::predict(const Tensor<double>& x) const {
  // Must come first: n_features_ is still 0 and centroids_ holds nothing before the first batch.
  internal::require_fitted(centroids_.has_value());
  internal::require_samples(x);
  internal::require_width(x, n_features_);
  internal::require_finite(x);
  const std::size_t n = x.shape()[0];
  std::vector<std::size_t> labels(n);
  centroids::Assigner(x.raw(), n, n_features_)(centroids_->data(), n_clusters_, labels.data());
  std::vector<double> out(labels.begin(), labels.end());
  return Tensor<double>::from_vec(std::move(out), {n});
}

}  // namespace ondrel_ml::online::online_kmeans
