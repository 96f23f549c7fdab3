#pragma once
// L-BFGS-B: limited-memory BFGS with the last 10 step pairs, the two-loop
// recursion, every trial point projected onto per-coordinate bounds, and a
// projected-gradient stopping test.
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "ondrel_optim/minimize/minimize.hpp"

namespace ondrel_optim::minimize::lbfgsb {

// (lower, upper); an absent value leaves that side unbounded.
using Bound = std::pair<std::optional<double>, std::optional<double>>;

// The state of one run.
struct LbfgsbState {
  std::vector<double> x;          // the current point
  Tensor<double> x_tensor;        // the same point, shape [n]
  double fx = 0.0;
  std::vector<double> g;          // its gradient
  Tensor<double> g_tensor;        // the gradient as the gradient function returned it
  std::deque<std::vector<double>> s;  // steps, oldest first, at most 10
  std::deque<std::vector<double>> y;  // gradient changes, oldest first
  std::deque<double> rho;             // 1 / (s · y)
  std::uint64_t f_evals = 0;
  std::uint64_t g_evals = 0;

  // Moves the point, value, gradient and counts into a result, converged
  // when the stop is a stopping test met (not the iteration limit, a value
  // that is not finite, or a short step after a failed line search); the
  // histories go.
  MinimizeResult into_result(std::uint64_t iterations, Stop stop) &&;
};

// Minimises f over the box given by bounds (one pair per element of x0, read in
// row-major order), starting from the projection of x0. The result's x has shape
// [n]. Raises InvalidParameter `bounds` when there are fewer pairs than
// coordinates, and InvalidParameter `jac` when a gradient has neither the shape
// [n] of the point it was given nor the shape of x0.
MinimizeResult lbfgsb(Objective f, Gradient grad, const Tensor<double>& x0, const std::vector<Bound>& bounds,
                      const MinimizeOptions& options);

}  // namespace ondrel_optim::minimize::lbfgsb
