#pragma once
// Explicit Euler with a fixed step: `step`, or a hundredth of the span.
#include <span>
#include <utility>

#include "ondrel_optim/ode/ode.hpp"

namespace ondrel_optim::ode::euler {

// Ignores atol, rtol and max_steps: there is no error control and no step
// budget. Raises InvalidParameter (`step`) for a step that is not positive and
// (`t_span`) when an end of the span is NaN or infinite, when t_end lies
// before t0 (the steps only run forward), or when a step is too small to
// move the time forward, since such a run would never reach t_end.
OdeResult euler(RhsFn f, std::pair<double, double> t_span, std::span<const double> y0, const OdeOptions& options);

}  // namespace ondrel_optim::ode::euler
