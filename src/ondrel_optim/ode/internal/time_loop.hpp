#pragma once
// What the three solvers' time loops share: recording states and the
// terminal-event test.
#include <cmath>
#include <cstdint>
#include <span>
#include <string>

#include "base/memory.hpp"
#include "ondrel_optim/ode/ode.hpp"

namespace ondrel_optim::ode::internal {

// Below this |g| the event counts as reached.
inline constexpr double kEventZero = 1e-12;

// The number of steps is not known ahead (adaptive steps shrink with the
// tolerances), so the budget is asked each time the states' storage doubles.
inline void record(OdeResult& r, double t, std::span<const double> y) {
  if (r.y.size() + y.size() > r.y.capacity()) {
    const std::uint64_t states = base::bytes_plus(r.t.size(), 1);
    base::require_memory(base::bytes_for(base::bytes_for(states, base::bytes_plus(y.size(), 1)), 2 * sizeof(double)),
                         "an ODE solution of " + std::to_string(states) + " states of " + std::to_string(y.size()) +
                             " values");
  }
  r.t.push_back(t);
  r.y.insert(r.y.end(), y.begin(), y.end());
}

// Whether the event ends the run after the step from the previous recorded
// point to the last one. The previous point's value is computed afresh, not
// kept from the step before; a value that is not a number is not positive.
inline bool event_stops(const OdeOptions& o, const OdeResult& r) {
  if (!o.event) return false;
  const std::size_t last = r.size() - 1;
  const double g_new = (*o.event)(r.t[last], r.state(last));
  if (std::fabs(g_new) < kEventZero) return true;
  const double g_prev = (*o.event)(r.t[last - 1], r.state(last - 1));
  return (g_prev > 0.0) != (g_new > 0.0);
}

}  // namespace ondrel_optim::ode::internal
