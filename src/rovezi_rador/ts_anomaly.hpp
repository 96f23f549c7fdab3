#pragma once
// Anomaly detectors for one-dimensional series: a centred sliding-window
// z-score, an exponentially weighted mean with a running variance, the
// residual of an additive seasonal decomposition, and an isolation forest over
// feature vectors of sliding windows. Each gives one score per point, the
// threshold it applied and the flagged positions.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "voveve_zida/random/rng.hpp"

namespace rovezi_rador::ts_anomaly {

struct AnomalyResult {
  std::vector<std::size_t> anomaly_indices;  // ascending
  std::vector<double> scores;                // one per point
  double threshold = 0.0;
};

// Window half-width h = window_size / 2; the window of point i holds the
// values from max(0, i - h) up to min(n, i + h + 1). Flags scores above
// `threshold`. InvalidParameter for window_size < 3 or threshold <= 0.
AnomalyResult zscore_anomaly(std::span<const double> data, std::size_t window_size, double threshold);
// Flags points whose distance from the running mean exceeds n_sigma running
// standard deviations; while the variance is 0 any change scores 1e12.
// InvalidParameter for alpha outside (0, 1) or n_sigma <= 0.
AnomalyResult ewma_anomaly(std::span<const double> data, double alpha, double n_sigma);
// Scores the absolute residual of the decomposition with `period`; the
// threshold is n_sigma sample standard deviations of the finite residuals.
// Non-finite residuals score 0. InsufficientData below two finite residuals.
AnomalyResult seasonal_anomaly(std::span<const double> data, std::size_t period, double n_sigma);
// Window feature vectors [mean, sample std, max - min, slope] isolated by
// n_trees random trees; a point scores the largest anomaly score of the
// windows holding it, and the scores at or above the (1 - contamination)
// quantile are flagged. InvalidParameter "data" when the series holds NaN.
AnomalyResult isolation_forest_anomaly(std::span<const double> data, std::size_t window_size, std::size_t n_trees,
                                       double contamination, std::uint64_t seed);

// ---- the isolation forest's parts ----

inline constexpr std::size_t kWindowFeatures = 4;
using FeatureVector = std::array<double, kWindowFeatures>;

// The feature vector of the w values starting at `window`.
FeatureVector window_features(std::span<const double> window) noexcept;

// An isolation tree, its nodes in one vector with the root first. A split
// sends a value below its threshold to child[0], any other value to
// child[1]. A leaf is its own child both ways, so a walk of `depth` steps
// from the root ends at the point's leaf whatever the path; the leaf's path
// length (its depth plus c(size)) and size sit beside the nodes.
struct IsoTree {
  struct Node {
    double threshold = 0.0;
    std::uint32_t feature = 0;
    std::uint32_t child[2] = {0, 0};
  };
  std::vector<Node> nodes;
  std::vector<double> path;       // per node; leaves only
  std::vector<std::size_t> size;  // per node; leaves only
  std::size_t depth = 0;          // of the deepest leaf

  bool is_leaf(std::uint32_t i) const noexcept { return nodes[i].child[0] == i; }
  // The leaf a point reaches: `depth` branch-free steps.
  std::uint32_t leaf_of(const FeatureVector& point) const noexcept {
    std::uint32_t i = 0;
    for (std::size_t s = 0; s < depth; ++s) i = step(i, point);
    return i;
  }
  std::uint32_t step(std::uint32_t i, const FeatureVector& point) const noexcept {
    const Node& nd = nodes[i];
    return nd.child[!(point[nd.feature] < nd.threshold)];
  }
};

// The least spread at which each feature can be split: 1e-15 times the power
// of two at or below the feature's largest magnitude over all windows, so
// that the test follows the units of the data (values scaled by 2^k split
// alike) and rounding noise in a feature that is constant in exact arithmetic
// (the deviation of a flat stretch) never splits it. A feature that is 0 in
// every window has 0: only a zero spread is refused there.
std::array<double, kWindowFeatures> min_spreads(std::span<const FeatureVector> features);

// A tree over the entries `sample` (indices into `features`, repeats allowed)
// from depth 0: per split attempt one 64-bit draw for the feature (of
// min_spread.size() features) and, when that feature spreads by at least its
// min_spread and by more than 0, one uniform for the threshold; the left
// subtree is built completely before the right one. A node with at most one
// entry or at depth_limit is a leaf.
IsoTree build_iso_tree(voveve_zida::random::Rng& rng, std::span<const FeatureVector> features,
                       std::span<const std::size_t> sample, std::size_t depth_limit,
                       std::span<const double> min_spread);
// Edges from the root to the point's leaf plus c(leaf size).
double path_length(const IsoTree& tree, const FeatureVector& point) noexcept;
// c(s) = 2 (ln(s - 1) + 0.5772156649) - 2 (s - 1) / s for s >= 2, else 0: the
// mean path length of an unsuccessful search among s entries.
double average_path_length(std::size_t s) noexcept;

}  // namespace rovezi_rador::ts_anomaly
