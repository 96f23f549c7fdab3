#pragma once
// Bicubic interpolation on a rectilinear grid: derivatives estimated from the
// grid by finite differences, then one 16-coefficient polynomial per cell, so
// that an evaluation is two lookups and one polynomial.
#include <array>
#include <span>
#include <vector>

#include "ondrel_optim/interpolate/grid.hpp"

namespace ondrel_optim::interpolate::bicubic {

// α[a + 4b] is the coefficient of tᵃ·uᵇ, t and u the cell-relative
// coordinates along xs and ys.
using Patch = std::array<double, 16>;

// Row r of the matrix gives α[r] from the 16 corner inputs: the four values,
// the four x-derivatives × hx, the four y-derivatives × hy and the four cross
// derivatives × hx·hy, each group in the corner order (i, j), (i+1, j),
// (i, j+1), (i+1, j+1).
extern const std::array<std::array<double, 16>, 16> kPatchMatrix;

class Bicubic2d {
 public:
  // Takes the axes over and only reads zs; the grid checks of check_grid.
  Bicubic2d(std::vector<double> xs, std::vector<double> ys, const Grid& zs, ExtrapolateMode extrapolate);

  // The sum over a (outer) and b (inner) of α[a + 4b]·tᵃ·uᵇ, from 0.
  double eval(double x, double y) const;

  const Patch& patch(std::size_t i, std::size_t j) const { return patches_[i * (ys_.size() - 1) + j]; }

  // Derivative estimates at every node: the secant over both neighbours inside
  // (unweighted, also on uneven spacing), one-sided differences at the ends.
  static Grid compute_dx(std::span<const double> xs, const Grid& zs);
  static Grid compute_dy(std::span<const double> ys, const Grid& zs);
  // compute_dx applied to the y-derivatives.
  static Grid compute_dxy(std::span<const double> xs, const Grid& dy) { return compute_dx(xs, dy); }

 private:
  std::vector<double> xs_, ys_;
  std::vector<Patch> patches_;  // row-major over cells, nx−1 rows of ny−1
  ExtrapolateMode mode_;
};

}  // namespace ondrel_optim::interpolate::bicubic
