/*
 * Blends the four corner values of the cell that find_cell returns, weighted by the query's
 * position in it.
 */
#include "ondrel_optim/interpolate/bilinear.hpp"

namespace ondrel_optim::interpolate::bilinear {

Bilinear2d::Bilinear2d(std::vector<double> xs, std::vector<double> ys, Grid zs, ExtrapolateMode extrapolate)
    : mode_(extrapolate) {
  check_grid(xs, ys, zs);
  xs_ = std::move(xs);
  ys_ = std::move(ys);
  zs_ = std::move(zs);
}

double Bilinear2d::eval(double x, double y) const {
  const Cell c = find_cell(xs_, ys_, x, y, mode_);
  const std::vector<double>& r0 = zs_[c.i];
  const std::vector<double>& r1 = zs_[c.i + 1];
  const double t = c.t, u = c.u;
  // The weights sum to 1: t = 0.25, u = 0.5 gives 0.375, 0.125, 0.375, 0.125.
  return r0[c.j] * (1.0 - t) * (1.0 - u) + r1[c.j] * t * (1.0 - u) + r0[c.j + 1] * (1.0 - t) * u +
         r1[c.j + 1] * t * u;
}

}  // namespace ondrel_optim::interpolate::bilinear
