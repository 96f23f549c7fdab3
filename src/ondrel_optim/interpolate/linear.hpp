#pragma once
// Piecewise-linear interpolation of 1-D data.
#include <span>
#include <vector>

#include "ondrel_optim/interpolate/interpolate.hpp"

namespace ondrel_optim::interpolate::linear {

class Linear1d {
 public:
  // Checks, the first failure thrown: lengths differ ("ys", "xs and ys must
  // have the same length"), the knot check with at least 2 points, then
  // finiteness of xs and of ys.
  Linear1d(std::span<const double> xs, std::span<const double> ys, ExtrapolateMode extrapolate);

  // t·ys[i+1] + (1 − t)·ys[i], t the query's position in its interval.
  double eval(double x) const { return eval_in(find_interval(xs_, x, mode_)); }
  // The values at every query in order; the first failing query ends the call.
  std::vector<double> eval_many(std::span<const double> queries) const;

 private:
  double eval_in(Interval at) const {
    const std::size_t i = at.index;
    const double t = (at.x - xs_[i]) / (xs_[i + 1] - xs_[i]);
    return t * ys_[i + 1] + (1.0 - t) * ys_[i];
  }

  std::vector<double> xs_, ys_;
  ExtrapolateMode mode_;
};

}  // namespace ondrel_optim::interpolate::linear
