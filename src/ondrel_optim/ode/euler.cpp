#include "ondrel_optim/ode/euler.hpp"

#include <cmath>
#include <vector>

#include "base/cancel.hpp"
#include "ondrel_optim/error.hpp"
#include "ondrel_optim/ode/internal/time_loop.hpp"

namespace ondrel_optim::ode::euler {

namespace {
// The default step is this fraction of the span.
constexpr double kDefaultSteps = 100.0;
}  // namespace

OdeResult euler(RhsFn f, std::pair<double, double> t_span, std::span<const double> y0, const OdeOptions& options) {
  internal::check_span(t_span);
  internal::check_forward(t_span);
  const auto [t0, t_end] = t_span;
  const double h = options.step ? *options.step : (t_end - t0) / kDefaultSteps;
  OdeResult r;
  r.n = y0.size();
  std::vector<double> y(y0.begin(), y0.end()), k(y0.size());
  internal::record(r, t0, y);
  double t = t0;
  const double t_scale = std::fmax(std::fabs(t0), std::fabs(t_end));
  if (!(t < t_end)) return r;
  if (options.step && !(h > 0.0)) throw OptimError::invalid_parameter("step", "must be positive");
  while (t < t_end) {
    base::check_cancel();
    // The step that reaches t_end ends on it, also when only rounding would be
    // left after it, so no step of a few ulps follows.
    const bool last =
        t_end < t + h || internal::only_rounding_left(t + h, t_end, internal::time_slack(t_scale, h, r.size() - 1));
    const double h_cut = last ? t_end - t : h;
    const double t_new = last ? t_end : t + h;
    // A step below the spacing of the doubles near t would repeat for ever.
    if (t_new == t) throw OptimError::invalid_parameter("t_span", "step too small to advance the time");
    f(t, y, k);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] += h_cut * k[i];
    t = t_new;
    internal::record(r, t, y);
    ++r.n_evals;
    if (internal::event_stops(options, r)) break;
  }
  r.n_steps = r.size() - 1;
  return r;
}

}  // namespace ondrel_optim::ode::euler
