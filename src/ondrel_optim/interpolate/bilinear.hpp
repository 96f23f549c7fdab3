#pragma once
// Bilinear interpolation on a rectilinear grid; the raw grid is kept and
// nothing is computed in advance.
#include <vector>

#include "ondrel_optim/interpolate/grid.hpp"

namespace ondrel_optim::interpolate::bilinear {

class Bilinear2d {
 public:
  // Takes the axes and the rows over; the grid checks of check_grid.
  Bilinear2d(std::vector<double> xs, std::vector<double> ys, Grid zs, ExtrapolateMode extrapolate);

  // z00·(1−t)·(1−u) + z10·t·(1−u) + z01·(1−t)·u + z11·t·u, added in this order.
  double eval(double x, double y) const;

 private:
  std::vector<double> xs_, ys_;
  Grid zs_;
  ExtrapolateMode mode_;
};

}  // namespace ondrel_optim::interpolate::bilinear
