/*
 * Holds the input checks and range errors common to the interpolators; each check returns silently
 * or throws at the first offending value.
 */
#include "ondrel_optim/interpolate/interpolate.hpp"

#include <cmath>

namespace ondrel_optim::interpolate {

void check_knots(std::span<const double> values, std::size_t min_points) {
  if (values.size() < min_points) throw OptimError::invalid_parameter("xs", "not enough data points");
  check_increasing(values);
}

void check_increasing(std::span<const double> values) {
  // Starting at 1 lets empty and one-value sequences pass; equal neighbours such as 2, 2 are
  // refused.
  for (std::size_t i = 1; i < values.size(); ++i)
    if (values[i - 1] >= values[i]) throw OptimError::invalid_parameter("xs", "knots must be strictly increasing");
}

void check_finite(std::span<const double> values, std::string_view context) {
  for (double v : values)
    if (!std::isfinite(v)) throw OptimError::non_finite(context);
}

// Because these never return, find_interval reaches its clamping code only in the other modes.
void query_below_range() { throw OptimError::invalid_parameter("x", "query point is below data range"); }
void query_above_range() { throw OptimError::invalid_parameter("x", "query point is above data range"); }

}  // namespace ondrel_optim::interpolate
