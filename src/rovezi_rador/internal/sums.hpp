#pragma once
// The sums of the summaries and correlations: each starts at -0.0 and adds in
// slice order, so results are reproducible to the bit.
#include <cstddef>
#include <span>

namespace rovezi_rador::internal {

inline double ordered_sum(std::span<const double> values) noexcept {
  double s = -0.0;
  for (double x : values) s += x;
  return s;
}

// Sum of (x - m) * (x - m) over the values.
inline double squared_deviations(std::span<const double> values, double m) noexcept {
  double s = -0.0;
  for (double x : values) {
    const double d = x - m;
    s += d * d;
  }
  return s;
}

inline double as_f64(std::size_t n) noexcept { return static_cast<double>(n); }

}  // namespace rovezi_rador::internal
