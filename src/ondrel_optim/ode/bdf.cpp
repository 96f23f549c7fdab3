#include "ondrel_optim/ode/bdf.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/cancel.hpp"
#include "ondrel_optim/error.hpp"
#include "ondrel_optim/ode/internal/time_loop.hpp"

namespace ondrel_optim::ode::bdf {

namespace {

constexpr double kDefaultSteps = 200.0;
// The corrector's iteration limit and its test on the largest change.
constexpr int kMaxCorrections = 50;
constexpr double kCorrectionTol = 1e-10;

// Largest |a_i − b_i|; changes that are not a number are skipped.
double largest_change(std::span<const double> a, std::span<const double> b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double c = std::fabs(a[i] - b[i]);
    if (c > d) d = c;
  }
  return d;
}

// Fixed-point iteration x = base + coef·f(t, x) from x, at most 50 times.
// Returns whether the iteration settled; x holds the last iterate either way.
bool correct(RhsFn f, double t, double coef, std::span<const double> base, std::vector<double>& x,
             std::vector<double>& fx, std::vector<double>& next, std::uint64_t& n_evals) {
  for (int it = 0; it < kMaxCorrections; ++it) {
    f(t, x, fx);
    ++n_evals;
    for (std::size_t i = 0; i < x.size(); ++i) next[i] = base[i] + coef * fx[i];
    const double d = largest_change(next, x);
    x.swap(next);
    if (d < kCorrectionTol) return true;
  }
  return false;
}

}  // namespace

OdeResult bdf2(RhsFn f, std::pair<double, double> t_span, std::span<const double> y0, const OdeOptions& options) {
  const auto [t0, t_end] = t_span;
  const double span = t_end - t0;
  const double nominal = options.step ? *options.step : span / kDefaultSteps;
  // A step that is not a number leaves the span.
  const double h = nominal < span ? nominal : span;
  const std::size_t n = y0.size();

  OdeResult r;
  r.n = n;
  internal::record(r, t0, y0);
  std::vector<double> fx(n), next(n), x(n), base(n);

  // Start-up: one backward-Euler step from an explicit predictor, taken
  // whatever the span.
  f(t0, y0, fx);
  r.n_evals = 1;
  const double t1 = t0 + h;
  const double dt = t1 - t0;
  for (std::size_t i = 0; i < n; ++i) x[i] = y0[i] + dt * fx[i];
  // An unsettled start-up keeps its last iterate.
  correct(f, t1, dt, y0, x, fx, next, r.n_evals);
  internal::record(r, t1, x);
  if (t1 >= t_end) {
    r.n_steps = 1;
    return r;
  }
  if (options.max_steps < 2) throw OptimError::convergence_failure(1);

  std::uint64_t steps = 1;
  double t = t1;
  for (;;) {
    base::check_cancel();
    const double h_s = std::min(t_end - t, h);
    const double t_new = t + h_s;
    const std::size_t last = r.size() - 1;
    const auto y_n = r.state(last), y_prev = r.state(last - 1);
    for (std::size_t i = 0; i < n; ++i) base[i] = (4.0 / 3.0) * y_n[i] - (1.0 / 3.0) * y_prev[i];
    x.assign(base.begin(), base.end());
    // The constant-step coefficients, also on a shortened last step.
    if (!correct(f, t_new, (2.0 / 3.0) * h_s, base, x, fx, next, r.n_evals))
      throw OptimError::convergence_failure(steps);
    internal::record(r, t_new, x);
    ++steps;
    t = t_new;
    if (internal::event_stops(options, r)) break;
    if (t_new >= t_end) break;
    if (steps == options.max_steps) throw OptimError::convergence_failure(options.max_steps);
  }
  r.n_steps = steps;
  return r;
}

}  // namespace ondrel_optim::ode::bdf
