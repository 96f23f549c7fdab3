#pragma once
// What the two grid interpolators share: the checks of a rectilinear grid and
// the lookup of a query's cell.
#include <span>
#include <vector>

#include "ondrel_optim/interpolate/interpolate.hpp"

namespace ondrel_optim::interpolate {

// The grid convention: zs[i][j] is the value at (xs[i], ys[j]).
using Grid = std::vector<std::vector<double>>;

// Checks, the first failure thrown: the knot check of xs then of ys (at least
// 2 each; both report "xs"), finiteness of xs then ys, the row count ("zs",
// "zs row count must match xs length"), then row by row its length ("zs",
// "all zs rows must have length equal to ys length") and its values
// (NonFinite "zs"), each row examined completely before the next.
void check_grid(std::span<const double> xs, std::span<const double> ys, const Grid& zs);

// A query's cell (i, j) and its position (t, u) in the cell, both in [0, 1]
// inside the grid.
struct Cell {
  std::size_t i, j;
  double t, u;
};

// The x lookup first, then the y lookup, both with `mode`; an out-of-range y
// reports the same name "x" and texts as an out-of-range x.
inline Cell find_cell(std::span<const double> xs, std::span<const double> ys, double x, double y,
                      ExtrapolateMode mode) {
  const Interval ax = find_interval(xs, x, mode);
  const Interval ay = find_interval(ys, y, mode);
  const std::size_t i = ax.index, j = ay.index;
  return {i, j, (ax.x - xs[i]) / (xs[i + 1] - xs[i]), (ay.x - ys[j]) / (ys[j + 1] - ys[j])};
}

}  // namespace ondrel_optim::interpolate
