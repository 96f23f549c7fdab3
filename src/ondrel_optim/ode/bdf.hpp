#pragma once
// The two-step backward differentiation formula with a fixed step (`step`, or
// 1/200 of the span), started by one backward-Euler step; each implicit
// equation is solved by fixed-point iteration, so only mildly stiff problems
// converge. The iteration settles once it changes the state by no more than
// 1e-10 of the state's size, so the steps and results are the same in any
// units of y. A span of whole steps ends on t_end after exactly those steps; a
// last step shorter than the others takes the formula's coefficients for its
// length.
#include <span>
#include <utility>

#include "ondrel_optim/ode/ode.hpp"

namespace ondrel_optim::ode::bdf {

// Raises ConvergenceFailure with the completed steps when a corrector does
// not settle within 50 iterations (the start-up step's, on a forward span,
// goes on while it contracts, up to 1000) or runs past the largest double (the start-up
// step's included: a reversed span whose one step is too long for the
// iteration fails there), and with max(max_steps, 1) when the step budget
// runs out before t_end; InvalidParameter `t_span` when an end is NaN, and
// when a given step is not positive or is too small to move the time past
// t0's rounding.
OdeResult bdf2(RhsFn f, std::pair<double, double> t_span, std::span<const double> y0, const OdeOptions& options);

}  // namespace ondrel_optim::ode::bdf
