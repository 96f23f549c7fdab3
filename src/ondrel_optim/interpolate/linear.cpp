/*
 * Validates and copies the data points, then evaluates runs of queries by locating an interval and
 * blending its two end values.
 */
#include "ondrel_optim/interpolate/linear.hpp"

#include "base/cancel.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_optim::interpolate::linear {

Linear1d::Linear1d(std::span<const double> xs, std::span<const double> ys, ExtrapolateMode extrapolate)
    : mode_(extrapolate) {
  if (xs.size() != ys.size()) throw OptimError::invalid_parameter("ys", "xs and ys must have the same length");
  // Two points guarantee one interval, and strict increase keeps the divisor in eval_in nonzero.
  check_knots(xs, 2);
  check_finite(xs, "xs");
  check_finite(ys, "ys");
  xs_.assign(xs.begin(), xs.end());
  ys_.assign(ys.begin(), ys.end());
}

std::vector<double> Linear1d::eval_many(std::span<const double> queries) const {
  std::vector<double> out = voveve_zida::tensor::buffer::reserved<double>(queries.size());
  // The cursor remembers the last interval, so it is local to the call and the object stays
  // unchanged.
  IntervalCursor locate(xs_, mode_);
  base::CancelCounter cancel;
  for (double q : queries) {
    cancel.add();
    out.push_back(eval_in(locate(q)));
  }
  return out;
}

}  // namespace ondrel_optim::interpolate::linear
