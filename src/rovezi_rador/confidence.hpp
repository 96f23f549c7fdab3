#pragma once
// Two-sided confidence intervals for a mean (Student t) and a proportion (Wald).
#include <cstdint>
#include <span>

namespace rovezi_rador::confidence {

struct ConfidenceInterval {
  double lower;
  double upper;
  double estimate;
  double confidence;
};

// Checks n >= 2, then 0 < confidence < 1 (NaN passes and gives NaN ends).
// An end of finite data beyond the double range is refused.
ConfidenceInterval ci_mean(std::span<const double> data, double confidence);
// Wald interval clipped to [0, 1]. Checks total > 0, successes <= total, then
// the confidence.
ConfidenceInterval ci_proportion(std::uint64_t successes, std::uint64_t total, double confidence);

}  // namespace rovezi_rador::confidence
