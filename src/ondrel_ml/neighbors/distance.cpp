/*
 * Maps metric names to enum values and measures two vectors by the chosen metric, giving smaller
 * results for closer vectors so that callers can rank by any metric alike.
 */
#include "ondrel_ml/neighbors/distance.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "base/unicode.hpp"
#include "ondrel_ml/internal/checks.hpp"

namespace ondrel_ml::neighbors::distance {

std::optional<DistanceMetric> metric_named(std::string_view name) {
  std::string lower;
  base::unicode::CaseMapper().append_lower(lower, name);
  if (lower == "l2" || lower == "euclidean") return DistanceMetric::L2;
  if (lower == "cosine") return DistanceMetric::Cosine;
  if (lower == "dot" || lower == "dotproduct" || lower == "dot_product") return DistanceMetric::Dot;
  if (lower == "hamming") return DistanceMetric::Hamming;
  return std::nullopt;
}

DistanceMetric parse_metric(std::string_view name) {
  if (auto metric = metric_named(name)) return *metric;
  throw MlError::refused("metric must be 'l2', 'cosine', 'dot', or 'hamming'");
}

double compute_distance(std::span<const double> a, std::span<const double> b, DistanceMetric metric) noexcept {
  // An empty vector leaves every sum at zero: the result is 1.0 for Cosine and 0.0 for the others.
  const std::size_t n = std::min(a.size(), b.size());
  switch (metric) {
    case DistanceMetric::L2: {
      double s = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double d = a[i] - b[i];
        s += d * d;
      }
      // HnswIndex::dists repeats this sum in lanes and greedy_closest compares both results, so
      // the two must change together.
      return std::sqrt(s);
    }
    case DistanceMetric::Cosine: {
      double dot = 0.0, aa = 0.0, bb = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
      }
      const double norms = std::sqrt(aa) * std::sqrt(bb);
      // Keeps a zero vector from dividing 0 by 0; NaN norms fail this test and give NaN.
      if (norms < internal::kLabelTolerance) return 1.0;
      return 1.0 - dot / norms;
    }
    case DistanceMetric::Dot: {
      double dot = 0.0;
      for (std::size_t i = 0; i < n; ++i) dot += a[i] * b[i];
      // Subtracting from 0.0 turns a zero product into +0.0, where plain negation could give -0.0.
      return 0.0 - dot;
    }
    case DistanceMetric::Hamming: {
      std::size_t differ = 0;
      // Differences of exactly 0.5 or NaN add nothing.
      for (std::size_t i = 0; i < n; ++i) differ += std::fabs(a[i] - b[i]) > 0.5;
      return static_cast<double>(differ);
    }
  }
  return 0.0;  // every metric is handled above
}

}  // namespace ondrel_ml::neighbors::distance
