#include "ondrel_optim/interpolate/linear.hpp"

namespace ondrel_optim::interpolate::linear {

Linear1d::Linear1d(std::span<const double> xs, std::span<const double> ys, ExtrapolateMode extrapolate)
    : mode_(extrapolate) {
  if (xs.size() != ys.size()) throw OptimError::invalid_parameter("ys", "xs and ys must have the same length");
  check_knots(xs, 2);
  check_finite(xs, "xs");
  check_finite(ys, "ys");
  xs_.assign(xs.begin(), xs.end());
  ys_.assign(ys.begin(), ys.end());
}

std::vector<double> Linear1d::eval_many(std::span<const double> queries) const {
  std::vector<double> out(queries.size());
  std::size_t hint = 0;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const Interval at = find_interval(xs_, queries[q], mode_, hint);
    hint = at.index;
    out[q] = eval_in(at);
  }
  return out;
}

}  // namespace ondrel_optim::interpolate::linear
