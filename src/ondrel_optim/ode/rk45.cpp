#include "ondrel_optim/ode/rk45.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/cancel.hpp"
#include "ondrel_optim/error.hpp"
#include "ondrel_optim/ode/internal/time_loop.hpp"

namespace ondrel_optim::ode::rk45 {

namespace {

// The Dormand–Prince nodes and stage coefficients.
constexpr double c2 = 1.0 / 5.0, c3 = 3.0 / 10.0, c4 = 4.0 / 5.0, c5 = 8.0 / 9.0;
constexpr double a21 = 1.0 / 5.0;
constexpr double a31 = 3.0 / 40.0, a32 = 9.0 / 40.0;
constexpr double a41 = 44.0 / 45.0, a42 = -56.0 / 15.0, a43 = 32.0 / 9.0;
constexpr double a51 = 19372.0 / 6561.0, a52 = -25360.0 / 2187.0, a53 = 64448.0 / 6561.0, a54 = -212.0 / 729.0;
constexpr double a61 = 9017.0 / 3168.0, a62 = -355.0 / 33.0, a63 = 46732.0 / 5247.0, a64 = 49.0 / 176.0,
                 a65 = -5103.0 / 18656.0;
// Fifth-order weights (b2 = 0, b7 = 0).
constexpr double b1 = 35.0 / 384.0, b3 = 500.0 / 1113.0, b4 = 125.0 / 192.0, b5 = -2187.0 / 6784.0, b6 = 11.0 / 84.0;
// Fourth-order minus fifth-order weights, as exact fractions (the k2
// difference is 0).
constexpr double e1 = -71.0 / 57600.0, e3 = 71.0 / 16695.0, e4 = -71.0 / 1920.0, e5 = 17253.0 / 339200.0,
                 e6 = -22.0 / 525.0, e7 = 1.0 / 40.0;

// Step bounds as fractions of the span, the default first step, and the
// step-size rule's safety factor, exponent and clamp.
constexpr double kMinStepFraction = 1e-12;
constexpr double kDefaultSteps = 100.0;
constexpr double kSafety = 0.9, kExponent = 0.2, kMinFactor = 0.2, kMaxFactor = 5.0;
constexpr double kTinyError = 1e-15;

// The seven stage derivatives of one attempt, each of n values, and the work
// vectors; allocated once per run.
struct Stages {
  explicit Stages(std::size_t n) : n(n), k(7 * n), stage(n), y5(n) {}
  std::span<double> operator[](std::size_t j) { return {k.data() + j * n, n}; }
  std::size_t n;
  std::vector<double> k;
  std::vector<double> stage, y5;
};

// One attempt from (t, y) with step h: the fifth-order value in s.y5 and the
// error norm.
double attempt(RhsFn f, double t, double h, std::span<const double> y, Stages& s, const OdeOptions& o) {
  const std::size_t n = s.n;
  auto k1 = s[0], k2 = s[1], k3 = s[2], k4 = s[3], k5 = s[4], k6 = s[5], k7 = s[6];
  double* st = s.stage.data();
  f(t, y, k1);
  for (std::size_t i = 0; i < n; ++i) st[i] = y[i] + h * (a21 * k1[i]);
  f(t + c2 * h, s.stage, k2);
  for (std::size_t i = 0; i < n; ++i) st[i] = y[i] + h * (a31 * k1[i] + a32 * k2[i]);
  f(t + c3 * h, s.stage, k3);
  for (std::size_t i = 0; i < n; ++i) st[i] = y[i] + h * (a41 * k1[i] + a42 * k2[i] + a43 * k3[i]);
  f(t + c4 * h, s.stage, k4);
  for (std::size_t i = 0; i < n; ++i) st[i] = y[i] + h * (a51 * k1[i] + a52 * k2[i] + a53 * k3[i] + a54 * k4[i]);
  f(t + c5 * h, s.stage, k5);
  for (std::size_t i = 0; i < n; ++i)
    st[i] = y[i] + h * (a61 * k1[i] + a62 * k2[i] + a63 * k3[i] + a64 * k4[i] + a65 * k5[i]);
  f(t + h, s.stage, k6);
  double* y5 = s.y5.data();
  for (std::size_t i = 0; i < n; ++i)
    y5[i] = y[i] + h * (b1 * k1[i] + b3 * k3[i] + b4 * k4[i] + b5 * k5[i] + b6 * k6[i]);
  f(t + h, s.y5, k7);

  // An empty state has nothing to be wrong about.
  if (n == 0) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double e = h * (e1 * k1[i] + e3 * k3[i] + e4 * k4[i] + e5 * k5[i] + e6 * k6[i] + e7 * k7[i]);
    const double scale = o.atol + o.rtol * std::fmax(std::fabs(y[i]), std::fabs(y5[i]));
    const double q = e / scale;
    sum += q * q;
  }
  return std::sqrt((1.0 / static_cast<double>(n)) * sum);
}

}  // namespace

OdeResult rk45(RhsFn f, std::pair<double, double> t_span, std::span<const double> y0, const OdeOptions& options) {
  internal::check_span(t_span);
  internal::check_forward(t_span);
  const auto [t0, t_end] = t_span;
  const double span = t_end - t0;
  const double h_min = kMinStepFraction * span, h_max = span;
  double h = options.step ? *options.step : span / kDefaultSteps;

  OdeResult r;
  r.n = y0.size();
  std::vector<double> y(y0.begin(), y0.end());
  internal::record(r, t0, y);
  Stages stages(y.size());
  double t = t0;
  const double t_scale = std::fmax(std::fabs(t0), std::fabs(t_end));
  std::uint64_t accepted = 0;
  while (t < t_end) {
    base::check_cancel();
    if (accepted >= options.max_steps) throw OptimError::convergence_failure(accepted);
    // The step that reaches t_end ends on it, also when only rounding would
    // be left after it, so no step of a few ulps follows.
    const bool last =
        t_end < t + h || internal::only_rounding_left(t + h, t_end, internal::time_slack(t_scale, h, accepted));
    if (last) h = t_end - t;
    const double err = attempt(f, t, h, y, stages, options);
    r.n_evals += 7;
    if (std::isnan(err)) throw OptimError::non_finite("rk45 error norm");
    if (err <= 1.0) {
      t = last ? t_end : t + h;
      y.swap(stages.y5);
      internal::record(r, t, y);
      ++accepted;
      if (internal::event_stops(options, r)) break;
    } else if (h <= h_min) {
      // No smaller step is allowed, so every later attempt would fail alike.
      throw OptimError::convergence_failure(accepted);
    }
    double factor = err > kTinyError ? kSafety * std::pow(1.0 / err, kExponent) : kMaxFactor;
    factor = std::clamp(factor, kMinFactor, kMaxFactor);
    h = std::min(std::max(h * factor, h_min), h_max);
  }
  r.n_steps = accepted;
  return r;
}

}  // namespace ondrel_optim::ode::rk45
