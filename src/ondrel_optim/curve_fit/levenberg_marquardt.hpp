#pragma once
// Non-linear least squares by Levenberg-Marquardt: central-difference
// Jacobian at steps chosen from the model's response, damping relative to
// each parameter's curvature and a gain-ratio rule for λ. A fit converges
// when the undamped (Gauss-Newton) model at its point predicts a cost change
// below `tol` of the cost, or one within what the rounding of the model
// values lets the cost show (an exact fit; a fit under a level of y, whose
// rounding moves the cost more than the gain), with every parameter
// determined by the data; nothing in the rule depends on the units of the
// data or of a parameter, and the fit works in units of the data's scale, so
// that data scaled by 2^k give the parameters scaled alike wherever the cost
// is representable. Running out of
// iterations is no error: the last accepted parameters come back with
// `converged` false; so they do, with the passes made so far, from a fit that
// creeps to a degenerate limit of the model (a direction the data barely
// determine, held for several passes with next to no gain) or whose cost has
// not fallen by more than `tol` of itself over 100 passes. A model value that
// is not finite (a model that cannot be evaluated there) rejects a trial and
// halves a difference step; no verdict rests on one. A trial whose parameters
// are not all finite is rejected without a model call, and a parameter
// started at ±inf or NaN holds still: such a fit ends unconverged.
#include <cstdint>
#include <span>
#include <vector>

#include "ondrel_optim/function_ref.hpp"

namespace ondrel_optim::curve_fit::levenberg_marquardt {

// model(x, params), borrowed for one call.
using Model = FunctionRef<double(double, std::span<const double>)>;

struct CurveFitResult {
  std::vector<double> params;
  std::vector<double> residuals;  // y_i - model(x_i, params)
  double cost = 0.0;              // sum of squared residuals, without a factor 1/2
  std::uint64_t iterations = 0;
  bool converged = false;
};

// Raises InvalidParameter `y_data` for unequal data lengths, `p0` when there
// are fewer data points than parameters and `tol` when it is NaN or negative,
// before any model call.
CurveFitResult levenberg_marquardt(Model model, const std::vector<double>& x_data, const std::vector<double>& y_data,
                                   const std::vector<double>& p0, std::uint64_t max_iter, double tol);

}  // namespace ondrel_optim::curve_fit::levenberg_marquardt
