#pragma once
// Distances between two vectors over their common prefix (the first
// min(len a, len b) elements), sums in index order. They never fail.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ondrel_ml::neighbors::distance {

// The order is the encoding, 0 to 3.
enum class DistanceMetric : std::uint8_t {
  L2,       // sqrt(sum (a_i - b_i)^2)
  Cosine,   // 1 - a.b / (|a| |b|); exactly 1.0 when |a| |b| < 2^-52
  Dot,      // -(a.b): smaller means more similar
  Hamming,  // positions where |a_i - b_i| > 0.5, as f64
};

// The metric named "l2" (or "euclidean"), "cosine", "dot" (or "dotproduct",
// "dot_product") or "hamming" in any case; nothing for any other name.
std::optional<DistanceMetric> metric_named(std::string_view name);
// The same, refusing any other name.
DistanceMetric parse_metric(std::string_view name);

double compute_distance(std::span<const double> a, std::span<const double> b, DistanceMetric metric) noexcept;

}  // namespace ondrel_ml::neighbors::distance
