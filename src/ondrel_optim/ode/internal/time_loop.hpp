#pragma once
// What the three solvers' time loops share: recording states, the end of the
// span and the terminal-event test.
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "base/memory.hpp"
#include "ondrel_optim/error.hpp"
#include "ondrel_optim/ode/ode.hpp"

namespace ondrel_optim::ode::internal {

// Below this |g| the event counts as reached.
inline constexpr double kEventZero = 1e-12;
// 2^-52, the spacing of doubles at 1.
inline constexpr double kEps = 0x1p-52;
// The most the accumulated time may be taken to be off by rounding, as a
// fraction of the step: times that stop advancing are not rounding.
inline constexpr double kMaxSlack = 0x1p-20;

// How far a time accumulated from `steps` nominal steps h may lie from their
// exact sum by rounding alone: each addition rounds by at most half the
// spacing of doubles at `magnitude`, the largest value the sum passes, and h
// itself by half its own.
inline double time_slack(double magnitude, double h, std::uint64_t steps) {
  const double rounding = static_cast<double>(steps + 1) * kEps * std::fabs(magnitude);
  return std::fmin(rounding, kMaxSlack * std::fabs(h));
}

// A span with an end that is not a number, or an infinite one, has no steps
// to take: the step of a fixed-step run and the first trial step of an
// adaptive one would be infinite.
inline void check_span(std::pair<double, double> t_span) {
  if (std::isnan(t_span.first) || std::isnan(t_span.second))
    throw OptimError::invalid_parameter("t_span", "must not be NaN");
  if (std::isinf(t_span.first) || std::isinf(t_span.second))
    throw OptimError::invalid_parameter("t_span", "must be finite");
}

// The solvers step forward only: over a span that ends before it starts the
// explicit ones would return its start as a finished run, and bdf2 would
// take one backward-Euler step over the whole span as its answer.
inline void check_forward(std::pair<double, double> t_span) {
  if (t_span.second < t_span.first) throw OptimError::invalid_parameter("t_span", "must run forward");
}

// Whether a step that reached t_new left only rounding before t_end; such a
// step is stretched to end on t_end, so that no step of a few ulps follows.
inline bool only_rounding_left(double t_new, double t_end, double slack) {
  return t_new < t_end && t_end - t_new <= slack;
}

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
