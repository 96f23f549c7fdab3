/*
 * Checks both axes before the table of values, stopping at the first throw.
 */
#include "ondrel_optim/interpolate/grid.hpp"

namespace ondrel_optim::interpolate {

void check_grid(std::span<const double> xs, std::span<const double> ys, const Grid& zs) {
  // Two points give find_cell an interval on each axis, and strict increase keeps its divisors
  // nonzero.
  check_knots(xs, 2);
  check_knots(ys, 2);
  check_finite(xs, "xs");
  check_finite(ys, "ys");
  if (zs.size() != xs.size()) throw OptimError::invalid_parameter("zs", "zs row count must match xs length");
  for (const std::vector<double>& row : zs) {
    if (row.size() != ys.size())
      throw OptimError::invalid_parameter("zs", "all zs rows must have length equal to ys length");
    check_finite(row, "zs");
  }
}

}  // namespace ondrel_optim::interpolate
