#include "ondrel_optim/ode/bdf.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "base/cancel.hpp"
#include "ondrel_optim/error.hpp"
#include "ondrel_optim/ode/internal/time_loop.hpp"

namespace ondrel_optim::ode::bdf {

namespace {

constexpr double kDefaultSteps = 200.0;
// The corrector's iteration limit, and its test: an iteration settles once it
// changes no component by more than this fraction of the step's scale.
constexpr int kMaxCorrections = 50;
constexpr double kCorrectionTol = 1e-10;
// The start-up's backward-Euler iteration contracts by |λ|h where the later
// steps' iteration contracts by (2/3)|λ|h, so 50 passes leave it unsettled
// on problems the later steps solve. Past those 50 it goes on while it still
// contracts, up to this many passes: an iteration that contracts settles
// wherever the later steps do (some 450 passes at |λ|h = 0.95), and one that
// has stopped contracting, or diverges, fails as before.
constexpr int kMaxStartCorrections = 1000;
// Whether it still contracts is judged on the Euclidean length of the
// changes, which a rotation leaves alone (with complex eigenvalues the
// largest component of the change swings up and down by up to √2 from pass
// to pass while the iteration contracts by |λ|h), and over windows of this
// many passes: the largest change of the last window is to be smaller than
// the largest of the window before, so a coupling that makes the changes
// grow for a few passes before they shrink does not end the iteration.
constexpr std::size_t kContractionWindow = 8;
// Changes of a few units of the smallest subnormal are the resolution of
// doubles, however small the state.
constexpr double kCorrectionFloor = 0x1p-1068;

// Largest |a_i − b_i|; changes that are not a number are skipped.
double largest_change(std::span<const double> a, std::span<const double> b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double c = std::fabs(a[i] - b[i]);
    if (c > d) d = c;
  }
  return d;
}

// Euclidean length of a − b, formed in the unit of its largest component so
// that no square overflows or underflows; `largest` is largest_change(a, b)
// (finite and positive), and changes that are not a number are skipped.
double change_length(std::span<const double> a, std::span<const double> b, double largest) {
  double squares = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double c = (a[i] - b[i]) / largest;
    if (!std::isnan(c)) squares += c * c;
  }
  return largest * std::sqrt(squares);
}

// The start-up iteration's record of its last two windows of changes.
class Contraction {
 public:
  void add(double length) { lengths_[passes_++ % lengths_.size()] = length; }
  // Whether the largest change of the last window is smaller than the
  // largest of the window before it.
  bool contracting() const {
    if (passes_ < lengths_.size()) return true;
    double recent = 0.0, earlier = 0.0;
    for (std::size_t back = 0; back < kContractionWindow; ++back) {
      recent = std::max(recent, back_by(back));
      earlier = std::max(earlier, back_by(back + kContractionWindow));
    }
    return recent < earlier;
  }

 private:
  double back_by(std::size_t passes) const { return lengths_[(passes_ - 1 - passes) % lengths_.size()]; }

  std::array<double, 2 * kContractionWindow> lengths_{};
  std::size_t passes_ = 0;
};

// Largest finite |v_i|, 0 when there is none.
double largest_magnitude(std::span<const double> v) {
  double m = 0.0;
  for (const double x : v) {
    const double a = std::fabs(x);
    if (a > m && a <= std::numeric_limits<double>::max()) m = a;
  }
  return m;
}

enum class Correction : std::uint8_t { Settled, Unsettled, Diverged };

// Fixed-point iteration x = base + coef·f(t, x) from x, at most 50 times, or,
// for the start-up, up to kMaxStartCorrections times while it contracts.
// `scale` is the size of the states the step starts from; the test compares
// each change with the larger of it and the iterate's own size, so a state in
// other units settles after the same iterations, and rounding in the step's
// sums (a few ulps of that size) stays far below the test. An infinite change
// means the iteration ran past the largest double: it has diverged, and the
// not-a-number iterates that follow must not pass for settled ones. x holds
// the last iterate whatever the outcome.
Correction correct(RhsFn f, double t, double coef, std::span<const double> base, double scale,
                   std::vector<double>& x, std::vector<double>& fx, std::vector<double>& next,
                   std::uint64_t& n_evals, bool start_up = false) {
  Contraction contraction;
  for (int it = 0;; ++it) {
    f(t, x, fx);
    ++n_evals;
    for (std::size_t i = 0; i < x.size(); ++i) next[i] = base[i] + coef * fx[i];
    const double d = largest_change(next, x);
    x.swap(next);
    if (d > std::numeric_limits<double>::max()) return Correction::Diverged;
    if (d <= std::max(kCorrectionTol * std::max(scale, largest_magnitude(x)), kCorrectionFloor))
      return Correction::Settled;
    if (start_up) contraction.add(change_length(x, next, d));
    if (it + 1 >= kMaxCorrections &&
        !(start_up && it + 1 < kMaxStartCorrections && contraction.contracting()))
      return Correction::Unsettled;
  }
}

}  // namespace

OdeResult bdf2(RhsFn f, std::pair<double, double> t_span, std::span<const double> y0, const OdeOptions& options) {
  internal::check_span(t_span);
  internal::check_forward(t_span);
  const double t0 = t_span.first, t_end = t_span.second;
  const double span = t_end - t0;
  const double nominal = options.step ? *options.step : span / kDefaultSteps;
  // A step that is not a number leaves the span.
  const double h = nominal < span ? nominal : span;
  const std::size_t n = y0.size();

  OdeResult r;
  r.n = n;
  internal::record(r, t0, y0);
  std::vector<double> fx(n), next(n), x(n), base(n);

  // The steps are counted in the time elapsed since t0, which stays exact
  // to the rounding of the span whatever the offset of t0; the recorded
  // times are t0 plus the elapsed time, and t_end once it is all spent.
  const auto time_at = [&](double elapsed) { return elapsed >= span ? t_end : t0 + elapsed; };

  // Start-up: one backward-Euler step from an explicit predictor, taken
  // also over an empty span.
  f(t0, y0, fx);
  r.n_evals = 1;
  double elapsed = h;
  if (internal::only_rounding_left(elapsed, span, internal::time_slack(span, h, 0))) elapsed = span;
  const double dt = elapsed;
  const double t1 = time_at(elapsed);
  // A step below the spacing of the doubles near t0 would leave the recorded
  // times standing still.
  if (t1 == t0 && dt > 0.0) throw OptimError::invalid_parameter("t_span", "step too small to advance the time");
  for (std::size_t i = 0; i < n; ++i) x[i] = y0[i] + dt * fx[i];
  // An iterate that did not settle solves nothing: the run ends there, as
  // in the steps that follow.
  if (correct(f, t1, dt, y0, largest_magnitude(y0), x, fx, next, r.n_evals, true) != Correction::Settled)
    throw OptimError::convergence_failure(0);
  internal::record(r, t1, x);
  if (!(elapsed < span && t1 < t_end)) {
    r.n_steps = 1;
    return r;
  }
  if (options.max_steps < 2) throw OptimError::convergence_failure(1);
  if (!(h > 0.0)) throw OptimError::invalid_parameter("step", "must be positive");

  std::uint64_t steps = 1;
  double t = t1, h_last = dt;
  for (;;) {
    base::check_cancel();
    const double slack = internal::time_slack(span, h, steps);
    double h_s = std::min(span - elapsed, h);
    double elapsed_new = elapsed + h_s;
    // A remainder of rounding is taken with the last whole step.
    if (internal::only_rounding_left(elapsed_new, span, slack)) {
      h_s = span - elapsed;
      elapsed_new = span;
    }
    const double t_new = time_at(elapsed_new);
    if (!(t_new > t)) throw OptimError::invalid_parameter("t_span", "step too small to advance the time");
    const std::size_t last = r.size() - 1;
    const auto y_n = r.state(last), y_prev = r.state(last - 1);
    double coef;
    // A step that differs from the nominal one by rounding alone is a whole step.
    if (std::fabs(h_s - h) <= slack) {
      for (std::size_t i = 0; i < n; ++i) base[i] = (4.0 / 3.0) * y_n[i] - (1.0 / 3.0) * y_prev[i];
      coef = (2.0 / 3.0) * h_s;
    } else {
      // A shorter last step: the two-step formula for a step w times the one before.
      const double w = h_s / h_last;
      const double a_n = (1.0 + w) * (1.0 + w) / (1.0 + 2.0 * w), a_prev = w * w / (1.0 + 2.0 * w);
      for (std::size_t i = 0; i < n; ++i) base[i] = a_n * y_n[i] - a_prev * y_prev[i];
      coef = h_s * (1.0 + w) / (1.0 + 2.0 * w);
    }
    x.assign(base.begin(), base.end());
    const double scale = std::max(largest_magnitude(y_n), largest_magnitude(y_prev));
    if (correct(f, t_new, coef, base, scale, x, fx, next, r.n_evals) != Correction::Settled)
      throw OptimError::convergence_failure(steps);
    internal::record(r, t_new, x);
    ++steps;
    t = t_new;
    elapsed = elapsed_new;
    h_last = h_s;
    if (internal::event_stops(options, r)) break;
    if (!(elapsed < span && t < t_end)) break;
    if (steps == options.max_steps) throw OptimError::convergence_failure(options.max_steps);
  }
  r.n_steps = steps;
  return r;
}

}  // namespace ondrel_optim::ode::bdf
