#pragma once
// What the three solvers' time loops share: recording states and the
// terminal-event test.
#include <cmath>
#include <span>

#include "ondrel_optim/ode/ode.hpp"

namespace ondrel_optim::ode::internal {

// Below this |g| the event counts as reached.
inline constexpr double kEventZero = 1e-12;

inline void record(OdeResult& r, double t, std::span<const double> y) {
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
