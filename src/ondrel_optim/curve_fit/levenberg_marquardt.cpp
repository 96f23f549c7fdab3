#include "ondrel_optim/curve_fit/levenberg_marquardt.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <utility>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_optim/error.hpp"

namespace ondrel_optim::curve_fit::levenberg_marquardt {

namespace {

// The damping λ is relative: it is added to the normal matrix scaled to a unit
// diagonal, so a fit walks the same path whatever the units of the data or of
// a parameter.
constexpr double kInitialDamping = 0.001;
constexpr double kEps = 2.220446049250313e-16;
// First difference step of a column, relative to |p_j|: near the cube root of
// eps, where the rounding of the model (eps/h) and the curvature a central
// difference leaves out (h²) weigh alike for a parameter of the size of the
// scale on which the model varies in it.
constexpr double kStepFactor = 0x1p-17;
// A damped system with a smaller pivot, against its own diagonal element,
// counts as singular and the damping grows. Against the diagonal, not against
// 1: the system is scaled by the largest curvature each parameter has shown,
// and a column that has since shrunk (the derivative at a double root, which
// falls with the distance to it) has a diagonal far below 1 without being any
// nearer to singular; an absolute floor there refused every other step.
constexpr double kPivotFloor = 1e-14;
// A pivot of the undamped, unit-diagonal normal matrix below this leaves a
// combination of the parameters that the data no longer pins down: such a
// point is a degenerate limit of the model (an exponent run off to where its
// term underflows, two terms merged), never a converged fit. The certified
// minima of the NIST nonlinear regression problems keep their pivots above
// 1e-9; a merged or lost direction sits at the rounding level, near 1e-16.
constexpr double kRankFloor = 1e-12;
// An accepted step cuts the damping by 1 - (2ρ - 1)³, about 6·(1 - ρ) for a
// gain ratio ρ near 1: where the model is as good as linear along the step
// (ρ within kLinearGain of 1), the damping falls at once to where it no longer
// holds the step back, and the floor keeps one lucky ratio from taking it to
// nothing. Any other accepted step cuts it by at most 3: a model that merely
// agreed with its linearisation on one step (a peak far from its data, whose
// cost is nearly flat) is not yet trusted with undamped steps, which would
// carry it out onto the flat.
constexpr double kMinDampingFactor = 1e-9;
constexpr double kLinearGain = 1e-4;
constexpr double kMinCautiousFactor = 1.0 / 3.0;
// Accepted steps may take the damping below the rounding of the unit
// diagonal: an ill-conditioned fit's normal matrix has eigenvalues there (a
// polynomial of degree 10 on [0, 10]: 2e-15), and a damping of eps would hold
// back each of its steps in that direction by a tenth. The floor is eps² of
// the smallest diagonal of the scaled system, not of its unit: a parameter
// whose curvature has fallen far below the largest it has shown (a fit from a
// tiny start, x·log(p) from 1e-20) has a diagonal beyond 1e-16 there, and a
// floor at eps² of 1 would hold back each of its steps.
constexpr double kMinDamping = kEps * kEps;
constexpr double kRejectFactor = 2.0;
// A trial is accepted only where it gains at least this share of what the
// linearised model promised. A trial that lowers the cost while its model is
// that far off has typically jumped along a direction the data barely
// determine, and may land where the model no longer depends on some of its
// parameters (a logistic started nearly flat, thrown to a midpoint where it is
// saturated over all the data, from where no step leads back); with more
// damping the next trial stays nearer.
constexpr double kMinGainRatio = 0.2;
// Damping beyond this shrinks every step below the rounding of the
// parameters: doubling it further only delays the next accepted step.
constexpr double kMaxDamping = 1.0 / (kEps * kEps);
// A pivot of the undamped, unit-diagonal normal matrix below this marks a
// direction the data barely pin down, tenfold below the certified minima's.
// When every pass of a run of kDegeneratePasses has such a direction (or an
// undetermined one) and the run lowers the cost by no more than √tol of it,
// though it took steps or damped them to nothing, the fit is creeping
// to a degenerate limit of the model (a sine whose frequency goes to 0 as its
// amplitude grows, a parameter whose term has vanished): it ends there,
// unconverged, rather than spend every pass. A run of rejected trials at a
// lower damping is the damping finding its level, not a limit.
constexpr double kWeakFloor = 1e-10;
// A damping at which a step is eps of the gradient's: damped to nothing.
constexpr double kDampedOut = 1.0 / kEps;
constexpr int kDegeneratePasses = 5;
// A fit whose cost this many passes ago was not above its cost now by more
// than tol of it has made no progress over them, whatever its verdicts and
// damping did (a decay fitted to data without decay, whose cost falls towards
// the constant fit only as the decay time runs to infinity, each accepted step
// gaining less than the last while the undamped model still promises a fixed
// share of the cost): it ends there, unconverged, rather than spend the rest
// of its passes. The slowest fits that do converge (NIST's Bennett5, 300
// passes) still lower their cost by 5e-4 of itself over every such run.
constexpr std::uint64_t kProgressPasses = 100;
// Ulps of the model's rounding counted per value and term in the verdict's
// rounding cost.
constexpr double kModelRounding = 1.0;

// The fit works on residuals and Jacobian divided by the data's scale, a
// power of two at or below the largest finite |y_i| (1 when there is none),
// so that no square of data scaled by 2^k underflows or overflows where the
// data themselves did not, and every quantity of the fit scales exactly.
struct Problem {
  Model model;
  const std::vector<double>& x;
  const std::vector<double>& y;
  int scale_exp = 0;
  double inv_scale = 1.0;  // 2^-scale_exp
};

int data_scale_exponent(const std::vector<double>& y) {
  double big = 0.0;
  for (double v : y)
    if (std::isfinite(v)) big = std::max(big, std::fabs(v));
  // Kept where both 2^e and 2^-e are normal numbers.
  return big > 0.0 ? std::clamp(std::ilogb(big), std::numeric_limits<double>::min_exponent - 1,
                                std::numeric_limits<double>::max_exponent - 2)
                   : 0;
}

// Model values into f and residuals y_i - f_i into r; returns the sum of
// squares of the residuals in units of the data's scale.
double residuals_at(const Problem& pb, std::span<const double> params, std::vector<double>& f, std::vector<double>& r) {
  double cost = 0.0;
  for (std::size_t i = 0; i < pb.x.size(); ++i) {
    f[i] = pb.model(pb.x[i], params);
    r[i] = pb.y[i] - f[i];
    const double rs = r[i] * pb.inv_scale;
    cost += rs * rs;
  }
  return cost;
}

// The plain sum of squares from the scaled one, rounded once.
double unscaled_cost(const Problem& pb, double scaled) { return std::ldexp(scaled, 2 * pb.scale_exp); }

bool all_zero(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double e) { return e == 0.0; });
}

// Euclidean norm, scaled by the largest magnitude so that no square overflows
// or underflows; NaN when an element is NaN.
double norm2(std::span<const double> v) {
  double big = 0.0;
  for (double e : v) {
    if (std::isnan(e)) return e;
    big = std::max(big, std::fabs(e));
  }
  if (big == 0.0 || std::isinf(big)) return big;
  double acc = 0.0;
  for (double e : v) acc += (e / big) * (e / big);
  return big * std::sqrt(acc);
}

// Work space of the difference columns: the perturbed parameters, the model
// values at p_j ± h and the best column found so far.
struct Differences {
  Differences(const std::vector<double>& params, std::size_t n)
      : up(params), down(params), plus(n), minus(n), column(n), best(n), terms(n), ratios(params.size(), 1.0),
        found_at(params), flat(params.size(), 0) {}
  std::vector<double> up, down, plus, minus, column, best, terms;
  // The factor by which the model's response moved each column's step away
  // from the fresh step 2^-17·|p_j| at the parameter value found_at[j]. The
  // step itself is never carried: a step made for an earlier value may no
  // longer change p_j at all once p_j has grown (from 0, or from 1e-50), or
  // be far too wide once it has shrunk. The factor is a start for the next
  // pass only while p_j stays near the value it was found at, and that pass
  // checks it against the model's response again.
  std::vector<double> ratios, found_at;
  // Whether the column read zero at every step tried at found_at[j]: the
  // model does not depend on p_j there (a logistic saturated over all the
  // data), and the next pass near that value does not widen the step again.
  std::vector<char> flat;
};

// What the model's response at p_j - h, p_j, p_j + h says of a central
// difference at step h, both relative to the column: `truncation`, the
// curvature the difference leaves out, about (h/s)²/6 where s = |f'|/|f''| is
// the scale on which the derivative itself changes (for the smooth models
// fitted here the third derivative is of the order f''²/f'); `rounding`, the
// rounding of the model values over the change they show. Both are ratios of
// the model's own values, so they do not depend on the units of the data or
// of the parameter.
struct StepError {
  double truncation = 0.0, rounding = 0.0;
  double total() const { return truncation + rounding; }
};

// Rounding of one model value, in units of eps of its magnitude: a model of a
// few operations is good to a few ulps, and a second difference that stays
// within them shows no curvature.
constexpr double kModelUlps = 4.0;
// Each column's derivative is wanted to about 1e-7 of its size; the
// truncation estimate can be off by a factor of ten or so, hence the margin.
constexpr double kStepAccuracy = 1e-9;
// A truncation estimate beyond this (the column off by its own size) says
// that the step has passed the scale on which the model varies in the
// parameter (a frequency stepped through many periods over the data), where
// the error no longer grows as h²: the step is not moved by that law then.
constexpr double kLostCurvature = 1.0;
// Trials of the step per column and pass; the first is nearly always kept.
constexpr int kStepTrials = 4;
// Bounds of one change of the step, powers of two so that steps scale
// exactly with a parameter scaled by a power of two.
constexpr int kStepShiftLimit = 20;
// The floor of every step, and of the halving of a step at which the model
// could not be evaluated: this share of the fresh step, 2^-48·|p_j| or 16
// ulps of p_j, below which p_j ± h would hold the step to a few ulps (the
// steps actually taken are what the difference divides by). A centre of
// 1.7e12 with a width of 8 takes steps near this floor.
constexpr int kMinStepShift = -31;
// A step grows against rounding to at most this share of |p_j| (or the
// absolute step): a model may fail or leave its range further out (an
// exponent that overflows).
constexpr double kMaxRelativeStep = 0x1p-2;
// A step factor found at one value of a parameter starts the next pass while
// the parameter keeps its sign and stays within a factor of about 4 of it.
constexpr int kRatioReach = 2;

// The fresh difference step of a parameter: 2^-17·|p_j|, rounded down to a
// power of two where that is not a normal number (p_j ± h then hold it
// exactly), and the absolute step 2^-17 for p_j = 0. A step relative to the
// parameter however small it is, so that a parameter in tiny units (1e-20) is
// not perturbed by a billion times its size.
double fresh_step(double pj) {
  const double relative = kStepFactor * std::fabs(pj);
  return relative >= std::numeric_limits<double>::min() ? relative
         : relative > 0.0                                ? std::ldexp(1.0, std::ilogb(relative))
                                                         : kStepFactor;
}

// Whether a step factor found at the parameter value a may start the pass at
// the value b.
bool near_value(double a, double b) {
  if (a == 0.0 || b == 0.0) return a == b;
  return std::signbit(a) == std::signbit(b) && std::abs(std::ilogb(a) - std::ilogb(b)) <= kRatioReach;
}

// Whether the model failed (a value not finite) at p_j ± h on a point where it
// is finite at p_j: the step has left the range where the model can be
// evaluated (an exponent that overflows).
bool step_left_the_model(const std::vector<double>& values, const Differences& d) {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (std::isfinite(values[i]) && !(std::isfinite(d.plus[i]) && std::isfinite(d.minus[i]))) return true;
  return false;
}

StepError difference_column(const Problem& pb, const std::vector<double>& values, std::size_t j, double pj, double h,
                            Differences& d) {
  const std::size_t n = pb.x.size();
  d.up[j] = pj + h;
  d.down[j] = pj - h;
  // The steps actually taken: p_j ± h is rounded where p_j is large against h.
  const double hu = d.up[j] - pj, hd = pj - d.down[j];
  for (std::size_t i = 0; i < n; ++i) {
    d.plus[i] = pb.model(pb.x[i], d.up);
    d.minus[i] = pb.model(pb.x[i], d.down);
    d.column[i] = -((d.plus[i] - d.minus[i]) * pb.inv_scale) / (hu + hd);
  }
  d.up[j] = d.down[j] = pj;
  // Norms of the first difference f₊ - f₋, of the second difference beyond
  // the rounding of its three values (taken on the unequal steps, so that
  // the first derivative cancels), and of the rounding of f₊ - f₋; all in
  // units of the data's scale.
  auto norm_of = [&](auto term) {
    for (std::size_t i = 0; i < n; ++i) d.terms[i] = term(i);
    return norm2(d.terms);
  };
  const double ratio = hu / hd;
  const double first = norm_of([&](std::size_t i) { return (d.plus[i] - d.minus[i]) * pb.inv_scale; });
  const double second = norm_of([&](std::size_t i) {
    const double d2 = ((d.plus[i] - values[i]) - (values[i] - d.minus[i]) * ratio) * pb.inv_scale;
    const double noise =
        kModelUlps * kEps * (std::fabs(d.plus[i]) + 2.0 * std::fabs(values[i]) + std::fabs(d.minus[i])) * pb.inv_scale;
    return std::max(std::fabs(d2) - noise, 0.0);
  });
  const double rounding =
      norm_of([&](std::size_t i) { return kEps * (std::fabs(d.plus[i]) + std::fabs(d.minus[i])) * pb.inv_scale; });
  StepError e;
  if (first == 0.0) {
    // No first difference: the model is flat in p_j here, or the step has
    // carried a feature of the model (a peak) off the data on both sides.
    e.truncation = second > 0.0 ? std::numeric_limits<double>::infinity() : 0.0;
    return e;
  }
  const double rt = second * ((hu + hd) / hu) / first;
  e.truncation = rt * rt / 6.0;
  e.rounding = rounding / first;
  return e;
}

// J[i][j] = dr_i/dp_j in units of the data's scale, row-major n x p, by
// central differences (2n model calls a trial), each column at a step
// derived afresh every pass from the parameter's current value and checked
// against the model's response: a step relative to the parameter knows
// nothing of the scale on which the model varies in it (a peak's centre at
// x = 574 with a width of 0.01, an event in Unix seconds, a constant of 1e9
// that buries an amplitude's effect in the rounding of the model). The step
// starts at the fresh step (see fresh_step), moved by the factor the last
// pass found while the parameter stays near the value it was found at; while
// the estimated error of the column exceeds kStepAccuracy, the step moves to
// where the two estimates balance, and the best trial is kept. Where no
// curvature shows, the rounding alone sets the step, which moves towards
// where that rounding meets the accuracy, by at most 2^20 a trial and up to
// the largest step. Trials that overshoot the balance from both sides
// bracket it, and the next step stays inside the bracket. A step at
// which the model cannot be evaluated is halved, down to the floor, before
// the column is given up: it is then zero, so that the parameter holds still
// for the pass and the fit cannot settle. A column that reads zero is taken
// again with the absolute step, or a wider one: a step lost in the rounding
// of the model (a rate of 1e-14 in exp(-b·x), a constant started at 0 under
// data of 1e12) would otherwise stop the parameter for good.
void jacobian(const Problem& pb, const std::vector<double>& params, const std::vector<double>& values, Differences& d,
              std::vector<double>& jac) {
  const std::size_t n = pb.x.size(), p = params.size();
  std::copy(params.begin(), params.end(), d.up.begin());
  std::copy(params.begin(), params.end(), d.down.begin());
  for (std::size_t j = 0; j < p; ++j) {
    base::check_cancel();
    const double pj = params[j];
    if (!std::isfinite(pj)) {
      // A parameter started at ±inf or NaN has no difference step (half of
      // an infinite step is infinite): its column is zero, so it holds still
      // and the fit cannot settle.
      for (std::size_t i = 0; i < n; ++i) jac[i * p + j] = 0.0;
      d.ratios[j] = 1.0;
      d.flat[j] = 0;
      d.found_at[j] = pj;
      continue;
    }
    const double fresh = fresh_step(pj);
    // Never 0, which a parameter near the smallest subnormal would round it to.
    const double min_step = std::max(std::ldexp(fresh, kMinStepShift), std::numeric_limits<double>::denorm_min());
    const double max_step = std::max(kMaxRelativeStep * std::fabs(pj), kStepFactor);
    double h = fresh;
    if (d.ratios[j] != 1.0 && near_value(d.found_at[j], pj)) h = std::clamp(fresh * d.ratios[j], min_step, max_step);
    const bool flat_before = d.flat[j] && near_value(d.found_at[j], pj);
    const double start = h;
    // The absolute step in units of the data's scale.
    const double data_step = std::ldexp(kStepFactor, std::max(pb.scale_exp, 0));
    double best_h = h;
    double best_score = 0.0;
    bool found = false, retaken = false;
    // The bracket of the balanced step: the widest step tried whose rounding
    // outweighed its truncation and the narrowest whose truncation outweighed
    // its rounding. The next step stays strictly between them.
    double below = 0.0, above = std::numeric_limits<double>::infinity();
    bool untried = false;  // whether h is a step the trials pointed to but did not take
    for (int trial = 0; trial < kStepTrials;) {
      untried = false;
      const StepError e = difference_column(pb, values, j, pj, h, d);
      if (step_left_the_model(values, d)) {
        // A wider step than one that worked is not tried further; otherwise
        // the step is halved, at no cost in trials.
        if (found) break;
        h *= 0.5;
        if (h < min_step) break;
        continue;
      }
      ++trial;
      // A column that reads zero is the worst outcome of a trial.
      const bool zero = all_zero(d.column);
      const double score = zero ? std::numeric_limits<double>::infinity() : e.total();
      if (!found || score < best_score) {
        best_score = score;
        best_h = h;
        found = true;
        std::swap(d.best, d.column);
      }
      // A NaN model value decides nothing about the step.
      if (std::isnan(score)) break;
      if (score <= kStepAccuracy) break;
      if (zero && e.truncation == 0.0) {
        // No response at all: the step is lost in the rounding of the model
        // (a rate of 1e-14 in exp(-b·x), a constant started at 0 or 1 under
        // data of 1e12), or the model does not depend on p_j here (a
        // logistic saturated over all the data). A step below the absolute
        // one is taken again with it; from there, where no step relative to
        // the parameter says how wide the model's rounding is, the step grows
        // until the model responds, at once to the absolute step in units of
        // the data's scale (where a constant or a slope started at 0 under
        // data of 1e150 responds).
        if (h < kStepFactor && !retaken) {
          h = kStepFactor;
        } else if (flat_before || start > data_step) {
          break;
        } else {
          h = std::max(std::ldexp(h, kStepShiftLimit), data_step);
        }
        retaken = true;
        continue;
      }
      if (e.truncation > e.rounding)
        above = std::min(above, h);
      else
        below = std::max(below, h);
      // The step that balances the two errors: truncation grows as h², rounding as 1/h.
      int shift;
      if (std::isinf(e.truncation) || (e.truncation > kLostCurvature && below > 0.0)) {
        shift = -kStepShiftLimit;
      } else if (e.truncation == 0.0) {
        shift = e.rounding > kStepAccuracy ? std::min(std::ilogb(e.rounding / kStepAccuracy) + 1, kStepShiftLimit)
                                           : kStepShiftLimit;
      } else {
        const double factor = std::cbrt(e.rounding / (2.0 * e.truncation));
        shift = factor > 0.0 ? std::clamp(std::ilogb(factor * std::numbers::sqrt2), -kStepShiftLimit, kStepShiftLimit)
                             : -kStepShiftLimit;
      }
      double next = std::ldexp(h, shift);
      if (shift > 0 && next > max_step) next = std::max(h, std::ldexp(1.0, std::ilogb(max_step)));
      if (shift < 0 && next < min_step) next = std::min(h, min_step);
      if (!(next > below && next < above)) {
        // Outside the bracket (or no move at all): the middle of the bracket,
        // in binades, while it holds a step.
        const int gap = below > 0.0 && std::isfinite(above) ? std::ilogb(above) - std::ilogb(below) : 0;
        if (gap < 2) break;
        next = std::ldexp(below, gap / 2);
      }
      if (!std::isfinite(next)) break;
      h = next;
      untried = true;
    }
    if (found) {
      for (std::size_t i = 0; i < n; ++i) jac[i * p + j] = d.best[i];
      // Where the trials ran out short of the accuracy, the next pass starts
      // at the step the last one pointed to, so that each pass carries the
      // search on rather than repeating it (the model's rounding under a
      // level of 1e12 holds every step above the accuracy).
      const bool carry_on = untried && std::isfinite(best_score) && best_score > kStepAccuracy;
      d.ratios[j] = (carry_on ? h : best_h) / fresh;
      d.flat[j] = std::isinf(best_score);
    } else {
      for (std::size_t i = 0; i < n; ++i) jac[i * p + j] = 0.0;
      d.ratios[j] = 1.0;
      d.flat[j] = 0;
    }
    d.found_at[j] = pj;
  }
}

// The work space of the symmetric solves, sized once per fit.
struct Ldl {
  std::vector<double> l, d, w;
};

// Solves L·D·Lᵀ·z = b with the factors ldl_solve left in f; returns bᵀz.
double ldl_substitute(Ldl& f, const std::vector<double>& b, std::size_t p, std::vector<double>& z) {
  double btz = 0.0;
  for (std::size_t i = 0; i < p; ++i) {
    double acc = b[i];
    for (std::size_t e = 0; e < i; ++e) acc -= f.l[i * p + e] * f.w[e];
    f.w[i] = acc;
    btz += acc * acc / f.d[i];
  }
  for (std::size_t i = p; i-- > 0;) {
    double acc = f.w[i] / f.d[i];
    for (std::size_t e = i + 1; e < p; ++e) acc -= f.l[e * p + i] * z[e];
    z[i] = acc;
  }
  return btz;
}

// Solves (c + shift·I)·z = b for the symmetric p x p matrix c by an LDLᵀ
// factorisation without pivoting and returns bᵀz = Σ w_k²/d_k (never negative),
// or nothing when a pivot d_k falls below `floor` (a NaN pivot included), or
// below `floor` times its diagonal element c_kk + shift where
// `relative_floor`. For a positive semi-definite c every pivot is at least the
// smallest eigenvalue of c + shift·I, so the floor bounds how nearly singular
// a solved system is.
// Not voveve_zida's LU solver: a failed solve here is an answer (more
// damping, or no verdict), not an error.
std::optional<double> ldl_solve(const std::vector<double>& c, double shift, const std::vector<double>& b,
                                double floor, bool relative_floor, std::size_t p, Ldl& f,
                                std::vector<double>& z) {
  for (std::size_t k = 0; k < p; ++k) {
    const double diagonal = c[k * p + k] + shift;
    double dk = diagonal;
    for (std::size_t e = 0; e < k; ++e) dk -= f.l[k * p + e] * f.l[k * p + e] * f.d[e];
    if (!(dk >= (relative_floor ? floor * diagonal : floor))) return std::nullopt;
    f.d[k] = dk;
    for (std::size_t i = k + 1; i < p; ++i) {
      double acc = c[i * p + k];
      for (std::size_t e = 0; e < k; ++e) acc -= f.l[i * p + e] * f.l[k * p + e] * f.d[e];
      f.l[i * p + k] = acc / dk;
    }
  }
  return ldl_substitute(f, b, p, z);
}

// The work space of one fit: the Jacobian, the normal equations A = JᵀJ and
// g = Jᵀr, and the scaled systems solved from them.
struct Work {
  Work(std::size_t n, std::size_t p)
      : jac(n * p), a(p * p), c(p * p), g(p), b(p), z(p), scale(p), curvature(p), weighted(p), trial(p),
        trial_r(n), values(n), trial_values(n), u(n), fix(p), dz(p), column_exp(p),
        ldl{std::vector<double>(p * p), std::vector<double>(p), std::vector<double>(p)} {}
  std::vector<double> jac, a, c, g, b, z, scale, curvature, weighted, trial, trial_r, values, trial_values, u, fix, dz;
  // Column j of jac holds dr/dp_j divided by the data's scale and by
  // 2^column_exp[j], a power of two near its largest entry; curvature holds
  // its values in the same units.
  std::vector<int> column_exp;
  Ldl ldl;
};

// Brings every column of the Jacobian to a largest entry in [1, 2), so that
// no product in the normal equations underflows or overflows however the
// units of the data and of a parameter differ (∂r/∂a of an amplitude is of
// the data's size over the amplitude's). The unit-diagonal scaling undoes a
// power of two exactly, so the fit's arithmetic is the same as without it.
// A zero column keeps its exponent.
void normalise_columns(std::size_t n, std::size_t p, Work& w) {
  for (std::size_t j = 0; j < p; ++j) {
    double big = 0.0;
    for (std::size_t i = 0; i < n; ++i) big = std::max(big, std::fabs(w.jac[i * p + j]));
    if (!(big > 0.0) || !std::isfinite(big)) continue;
    const int e = std::ilogb(big);
    if (e != w.column_exp[j]) {
      w.curvature[j] = std::ldexp(w.curvature[j], 2 * (w.column_exp[j] - e));
      w.column_exp[j] = e;
    }
    for (std::size_t i = 0; i < n; ++i) w.jac[i * p + j] = std::ldexp(w.jac[i * p + j], -e);
  }
}

// A = JᵀJ and g = Jᵀr, both in units of the data's scale.
void normal_equations(const Problem& pb, std::size_t p, const std::vector<double>& residuals, Work& w) {
  const std::size_t n = pb.x.size();
  for (std::size_t r = 0; r < p; ++r) {
    for (std::size_t c = 0; c < p; ++c) {
      double acc = 0.0;
      for (std::size_t i = 0; i < n; ++i) acc += w.jac[i * p + r] * w.jac[i * p + c];
      w.a[r * p + c] = acc;
    }
    double acc = 0.0;
    for (std::size_t i = 0; i < n; ++i) acc += w.jac[i * p + r] * (residuals[i] * pb.inv_scale);
    w.g[r] = acc;
  }
}

// Corrects the solution z of the damped system (C + λI)·z = b, C = DJᵀJD,
// D = diag(1/scale), b = -DJᵀr, factored in w.ldl, by solving again for its
// residual -DJᵀ·(r + JDz) - λz: formed from the linearised residuals r + JDz,
// where the large terms cancel in n values of the data's size, rather than
// from C, whose rounding costs the step of an ill-conditioned fit (a
// polynomial of degree 10 on [0, 10]) eps·cond(C) of its accuracy, several per
// cent. Each correction takes that factor off again, at no model call.
constexpr int kCorrections = 2;

void correct_step(const Problem& pb, std::size_t p, const std::vector<double>& residuals, double lambda, Work& w) {
  const std::size_t n = pb.x.size();
  for (int sweep = 0; sweep < kCorrections; ++sweep) {
    for (std::size_t i = 0; i < n; ++i) {
      double acc = residuals[i] * pb.inv_scale;
      for (std::size_t j = 0; j < p; ++j) acc += w.jac[i * p + j] * (w.z[j] / w.scale[j]);
      w.u[i] = acc;
    }
    for (std::size_t k = 0; k < p; ++k) {
      double acc = 0.0;
      for (std::size_t i = 0; i < n; ++i) acc += w.jac[i * p + k] * w.u[i];
      // A zero column stands in C with a unit diagonal.
      const double diagonal = w.a[k * p + k] == 0.0 ? 1.0 + lambda : lambda;
      w.fix[k] = -acc / w.scale[k] - diagonal * w.z[k];
    }
    ldl_substitute(w.ldl, w.fix, p, w.dz);
    for (std::size_t j = 0; j < p; ++j) w.z[j] += w.dz[j];
  }
}

enum class Verdict { kSettled, kOpen, kWeak, kUndetermined };

// The change of cost the rounding of the model leaves unresolved at the
// current point. Each model value is known to a few ulps u_i of its own size
// and of the terms its parameters, as stored, contribute (a constant of 1e9,
// a centre in Unix seconds, whose ulp moves the model more than eps of its
// value): no point within those ulps is better than another, Σu_i². And each
// evaluation rounds the model value f_i itself by δ_i, about eps·|f_i|, which
// moves the cost Σ(r_i + δ_i)² by the cross term 2·Σr_i·δ_i: a level of 1e12
// in y rounds every model value to 1e-4 against residuals of 0.1, and a gain
// below that term is one no evaluation of the cost could show. It is counted
// at its size where the roundings are of independent signs, 2·‖r∘(eps·f)‖.
// Both in units of the data's scale; 0 where they overflow.
double rounding_cost(const Problem& pb, std::size_t p, const std::vector<double>& params,
                     const std::vector<double>& residuals, Work& w) {
  const std::size_t n = pb.x.size();
  for (std::size_t j = 0; j < p; ++j) w.weighted[j] = std::fabs(std::ldexp(params[j], w.column_exp[j]));
  for (std::size_t i = 0; i < n; ++i) {
    double acc = std::fabs(w.values[i] * pb.inv_scale);
    for (std::size_t j = 0; j < p; ++j) acc += std::fabs(w.jac[i * p + j]) * w.weighted[j];
    w.u[i] = kModelRounding * kEps * acc;
  }
  const double size = norm2(w.u);
  for (std::size_t i = 0; i < n; ++i)
    w.u[i] = kModelRounding * kEps * std::fabs(w.values[i] * pb.inv_scale) * (residuals[i] * pb.inv_scale);
  const double cost = size * size + 2.0 * norm2(w.u);
  return std::isfinite(cost) ? cost : 0.0;
}

// Whether the undamped (Gauss-Newton) model at the current point leaves
// nothing to gain: the share of the cost its step would remove is at most
// `tol`, or what it would remove is within the rounding of the model (see
// rounding_cost), so that no arithmetic on these parameters could tell a
// better point (an exact fit, or a fit under a level of y).
// The gain is measured with every parameter weighted by its column norm, so
// it depends neither on the units of the data or of a parameter nor on the
// damping: a step that rejected trials have shrunk proves nothing. The size of
// that step against the size of the parameters says nothing either: a large
// constant term makes every other parameter's step look small while the fit
// is still far from its minimum. No verdict where a parameter has no effect
// on the model or the parameters are not all determined (see kRankFloor).
Verdict gauss_newton_verdict(const Problem& pb, std::size_t p, const std::vector<double>& params,
                             const std::vector<double>& residuals, double cost, double tol, Work& w) {
  for (std::size_t j = 0; j < p; ++j) {
    const double ajj = w.a[j * p + j];
    if (!(ajj > 0.0)) return Verdict::kUndetermined;
    w.scale[j] = std::sqrt(ajj);
  }
  for (std::size_t r = 0; r < p; ++r) {
    for (std::size_t c = 0; c < p; ++c) w.c[r * p + c] = w.a[r * p + c] / (w.scale[r] * w.scale[c]);
    w.b[r] = -w.g[r] / w.scale[r];
  }
  const auto gain = ldl_solve(w.c, 0.0, w.b, kRankFloor, false, p, w.ldl, w.z);
  if (!gain) return Verdict::kUndetermined;
  if (*gain <= tol * cost || *gain <= rounding_cost(pb, p, params, residuals, w)) return Verdict::kSettled;
  return *std::min_element(w.ldl.d.begin(), w.ldl.d.end()) < kWeakFloor ? Verdict::kWeak : Verdict::kOpen;
}

}  // namespace

CurveFitResult levenberg_marquardt(Model model, const std::vector<double>& x_data, const std::vector<double>& y_data,
                                   const std::vector<double>& p0, std::uint64_t max_iter, double tol) {
  if (x_data.size() != y_data.size())
    throw OptimError::invalid_parameter("y_data", "must have same length as x_data");
  if (x_data.size() < p0.size())
    throw OptimError::invalid_parameter("p0", "number of data points must be >= number of parameters");
  if (!(tol >= 0.0)) throw OptimError::invalid_parameter("tol", "must be non-negative");
  const int scale_exp = data_scale_exponent(y_data);
  const Problem pb{model, x_data, y_data, scale_exp, std::ldexp(1.0, -scale_exp)};
  const std::size_t n = x_data.size(), p = p0.size();

  CurveFitResult res{p0, std::vector<double>(n), 0.0, 0, false};
  std::vector<double> values(n);
  double cost = residuals_at(pb, res.params, values, res.residuals);  // in units of the data's scale
  res.cost = unscaled_cost(pb, cost);
  if (max_iter == 0) return res;

  // The Jacobian (n x p), three p x p matrices and vectors of n or p values:
  // at most n·(4p + 32) values, as p <= n.
  base::require_memory(base::bytes_for(base::bytes_for(n, base::bytes_plus(base::bytes_for(p, 4), 32)), sizeof(double)),
                       "a curve fit of " + std::to_string(n) + " points and " + std::to_string(p) + " parameters");
  Work w(n, p);
  std::swap(w.values, values);
  Differences differences(res.params, n);
  double lambda = kInitialDamping;
  int degenerate_passes = 0;
  double degenerate_cost = 0.0;  // the cost when the current run of such passes began
  bool degenerate_moved = false;  // whether a step of the run was accepted
  // The cost at the end of each of the last kProgressPasses passes (pass k in
  // slot k mod kProgressPasses; the starting cost as pass 0).
  std::array<double, kProgressPasses> recent_costs{};
  recent_costs[0] = cost;
  for (std::uint64_t k = 1;; ++k) {
    base::check_cancel();
    jacobian(pb, res.params, w.values, differences, w.jac);
    normalise_columns(n, p, w);
    normal_equations(pb, p, res.residuals, w);
    // Judged before this pass's step, whose damping has no say in it; the
    // step is still taken, as it can only lower the cost. Residuals that are
    // all zero leave no gain, and settle the fit where its parameters are
    // determined (not where only their product is); a cost that is NaN (a NaN
    // observation) or has overflowed settles nothing.
    Verdict verdict = Verdict::kOpen;
    if (p > 0 && std::isfinite(res.cost)) verdict = gauss_newton_verdict(pb, p, res.params, res.residuals, cost, tol, w);
    if (verdict == Verdict::kUndetermined || verdict == Verdict::kWeak) {
      if (degenerate_passes++ == 0) {
        degenerate_cost = cost;
        degenerate_moved = false;
      }
    } else {
      degenerate_passes = 0;
    }

    // The damped step (Aₛ + λI)·z = -gₛ on A scaled by the largest curvature
    // each parameter has shown so far, and δ = z / scale. A parameter the
    // model does not depend on here (a zero column) gets a unit diagonal and
    // so no step.
    for (std::size_t j = 0; j < p; ++j) {
      const double ajj = w.a[j * p + j];
      if (ajj > w.curvature[j]) w.curvature[j] = ajj;
      w.scale[j] = w.curvature[j] > 0.0 ? std::sqrt(w.curvature[j]) : 1.0;
    }
    for (std::size_t r = 0; r < p; ++r) {
      for (std::size_t c = 0; c < p; ++c) w.c[r * p + c] = w.a[r * p + c] / (w.scale[r] * w.scale[c]);
      if (w.a[r * p + r] == 0.0) w.c[r * p + r] = 1.0;
      w.b[r] = -w.g[r] / w.scale[r];
    }
    // The smallest diagonal of the scaled system (at most 1: no parameter's
    // curvature is above the largest it has shown), where the damping's floor is measured.
    double min_diagonal = 1.0;
    for (std::size_t j = 0; j < p; ++j) min_diagonal = std::min(min_diagonal, w.c[j * p + j]);
    bool accepted = false;
    if (ldl_solve(w.c, lambda, w.b, kPivotFloor, true, p, w.ldl, w.z)) {
      correct_step(pb, p, res.residuals, lambda, w);
      // A trial whose parameters are not all finite (a step scaled by a
      // curvature that has underflowed, carried past the largest double; the
      // NaN step of a NaN observation) is no point of the model, however low
      // the model's limit there: it is rejected without a model call, and the
      // damping shortens the next one.
      bool finite = true;
      for (std::size_t j = 0; j < p; ++j) {
        w.trial[j] = res.params[j] + std::ldexp(w.z[j] / w.scale[j], -w.column_exp[j]);
        finite = finite && std::isfinite(w.trial[j]);
      }
      const double trial_cost =
          finite ? residuals_at(pb, w.trial, w.trial_values, w.trial_r) : std::numeric_limits<double>::quiet_NaN();
      double zz = 0.0, bz = 0.0;
      for (std::size_t j = 0; j < p; ++j) {
        zz += w.z[j] * w.z[j];
        bz += w.b[j] * w.z[j];
      }
      const double predicted = lambda * zz + bz;
      // A predicted gain lost in the rounding of the cost makes the gain ratio noise.
      if (!(std::fabs(predicted) < kEps * cost)) {
        const double rho = (cost - trial_cost) / predicted;
        if (rho > kMinGainRatio) {
          accepted = true;
          std::swap(res.params, w.trial);
          std::swap(res.residuals, w.trial_r);
          std::swap(w.values, w.trial_values);
          cost = trial_cost;
          res.cost = unscaled_cost(pb, cost);
          const double t = 2.0 * rho - 1.0;
          const double floor = std::fabs(rho - 1.0) < kLinearGain ? kMinDampingFactor : kMinCautiousFactor;
          lambda = std::max(lambda * std::max(1.0 - t * t * t, floor), kMinDamping * min_diagonal);
        }
      }
    }
    // A trial rejected at a damping that already shrinks the step to eps of
    // the gradient's leaves the fit where it is: every later pass would take
    // the same Jacobian at the same point and fail the same way, so the fit
    // ends there, unconverged (a logistic saturated over all its data, whose
    // midpoint and rate still move the model by a few ulps).
    const bool stuck = !accepted && lambda >= kDampedOut && verdict != Verdict::kSettled;
    // A rejection lifts the damping to at least the rounding of the unit
    // diagonal, from where doubling soon reaches a damping that tells.
    if (!accepted) lambda = std::min(std::max(lambda * kRejectFactor, kEps), kMaxDamping);
    if (verdict == Verdict::kSettled) {
      res.iterations = k;
      res.converged = true;
      return res;
    }
    if (stuck && k < max_iter) {
      res.iterations = k;
      return res;
    }
    degenerate_moved = degenerate_moved || accepted;
    if (degenerate_passes >= kDegeneratePasses) {
      if (!(degenerate_cost - cost > std::sqrt(tol) * degenerate_cost) && (degenerate_moved || lambda >= kDampedOut)) {
        res.iterations = k;
        return res;
      }
      degenerate_passes = 0;  // the cost still falls: judge the next passes afresh
    }
    double& earlier = recent_costs[k % kProgressPasses];
    if (k >= kProgressPasses && k < max_iter && !(earlier - cost > tol * earlier)) {
      res.iterations = k;
      return res;
    }
    earlier = cost;
    if (k >= max_iter) break;
  }
  res.iterations = max_iter;
  return res;
}

}  // namespace ondrel_optim::curve_fit::levenberg_marquardt
