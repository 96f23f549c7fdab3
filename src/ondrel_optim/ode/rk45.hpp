#pragma once
// The Dormand–Prince 5(4) pair with adaptive steps: seven evaluations per
// attempt, the fifth-order solution propagated, the step controlled by the
// root-mean-square of the embedded error scaled by atol + rtol·|y|.
#include <span>
#include <utility>

#include "ondrel_optim/ode/ode.hpp"

namespace ondrel_optim::ode::rk45 {

// Raises ConvergenceFailure (with the accepted steps) when max_steps accepted
// steps do not reach t_end, or when an attempt at the smallest step (1e-12 of
// the span) is rejected; NonFinite when an error norm is not a number;
// InvalidParameter `t_span` when an end of the span is NaN or infinite, and
// when t_end lies before t0 (the steps only run forward).
OdeResult rk45(RhsFn f, std::pair<double, double> t_span, std::span<const double> y0, const OdeOptions& options);

}  // namespace ondrel_optim::ode::rk45
