#include <array>
#include <cmath>
#include <limits>

#include "base/cancel.hpp"
#include "ondrel_optim/integrate/integrate.hpp"

namespace ondrel_optim::integrate::quad {

namespace {

// The positive Kronrod nodes in increasing order, their weights, and the
// centre's weight. The Gauss nodes are the 2nd, 4th and 6th of these.
constexpr std::array<double, 7> kNodes = {
    0.207784955007898467600689403773245, 0.405845151377397166906606412076961, 0.586087235467691130294144845693013,
    0.741531185599394439863864773280788, 0.864864423359769072789712788640926, 0.949107912342758524526189684047851,
    0.991455371120812639206854697526329,
};
constexpr std::array<double, 7> kKronrodWeights = {
    0.204432940075298892414161999234649, 0.190350578064785409913256402421014, 0.169004726639267902826583426598550,
    0.140653259715525918745189590510238, 0.104790010322250183839876322541518, 0.063092092629978553290700663189204,
    0.022935322010529224963732008058970,
};
constexpr double kKronrodCentre = 0.209482141084727828012999174891714;
// Gauss weights by Kronrod node index (0 where the node is not a Gauss node).
constexpr std::array<double, 7> kGaussWeights = {
    0.0, 0.381830050505118944950369775488975, 0.0, 0.279705391489276667901467771423780,
    0.0, 0.129484966168869693270611432679082, 0.0,
};
constexpr double kGaussCentre = 0.417959183673469387755102040816327;

constexpr double kSqrt2 = 1.4142135623730951;

// For the 15 nodes from a to b (the nodes below the centre outwards-in, the
// centre, those above it): the Kronrod weight, and the Kronrod less the Gauss
// weight, each over the distance in [-1, 1] between the node's neighbours (or
// between the node and its one neighbour at either end), which turn the
// difference of the neighbours' values times a node's offset into that
// node's share of the change of K (or K - G).
struct SlopeWeights {
  std::array<double, 15> kronrod{};
  std::array<double, 15> difference{};
};

constexpr SlopeWeights slope_weights() {
  std::array<double, 15> at{}, kronrod{}, gauss{};
  kronrod[7] = kKronrodCentre;
  gauss[7] = kGaussCentre;
  for (std::size_t i = 0; i < kNodes.size(); ++i) {
    at[8 + i] = kNodes[i];
    at[6 - i] = -kNodes[i];
    kronrod[8 + i] = kronrod[6 - i] = kKronrodWeights[i];
    gauss[8 + i] = gauss[6 - i] = kGaussWeights[i];
  }
  SlopeWeights w;
  for (std::size_t j = 0; j < at.size(); ++j) {
    const std::size_t before = j == 0 ? 0 : j - 1, after = j + 1 == at.size() ? j : j + 1;
    const double span = at[after] - at[before];
    w.kronrod[j] = kronrod[j] / span;
    w.difference[j] = (kronrod[j] - gauss[j]) / span;
  }
  return w;
}

constexpr SlopeWeights kSlopeWeights = slope_weights();

// Where an integrand is singular at a point, halving brings nodes onto it
// once an interval is only a few spacings of doubles wide: at an end, a node
// rounds onto it (or onto the double next to it); inside, the nodes stand on
// the grid of doubles a few spacings apart and one of them lands on it.
// The Kronrod rule is open and never samples its ends, so a node that rounded
// onto a limit of the whole integral may meet a value that stands for a
// singular end (an integrand guarded against its own singular point), which
// gk15 tells by the growth of |f| towards that limit.
// The ends are named by the rule's limits, a (first) and b (second), in
// either order.
enum class Fault {
  None,        // every value finite, or one that is not lies where the rule still resolves
  AtA,         // the values that are not finite all came from nodes on or next to a
  AtB,         // ... all from nodes on or next to b
  AtBothEnds,  // ... all from nodes on or next to an end, some at a and some at b
  OnGrid,      // a value that is not finite inside an interval kGridSpacings wide or less
};

// How narrow, in spacings of doubles, an interval is whose nodes the grid of
// doubles places: its 15 nodes are then a few dozen spacings apart at most.
constexpr double kGridSpacings = 512.0;

// How far, in spacings of doubles, the outermost nodes of an interval stand
// inside its ends for rounding to leave them where the rule puts them, to
// within an eighth of their distance from the end.
constexpr double kNodeSpacings = 4.0;

// The limits of the whole integral, where a finite value may guard a singular
// end (NaN: none, for a lone rule).
struct Limits {
  double lo = std::numeric_limits<double>::quiet_NaN();
  double hi = std::numeric_limits<double>::quiet_NaN();
  bool holds(double x) const { return x == lo || x == hi; }
};

// One rule over [a, b].
struct Rule {
  double k = 0.0;
  double g = 0.0;
  double outer = 0.0;  // |h|·w·(|f| at each outermost node): those nodes' share of K
  Fault fault = Fault::None;
  // What rounding the nodes to the grid of doubles makes of the rule, to first
  // order, from weight·f'·(node - where the rule puts it)·h at each node:
  // their sum with the Kronrod weights, and the sum of their magnitudes with
  // the Kronrod less the Gauss weights.
  double shift_k = 0.0;       // the change of K
  double placement_kg = 0.0;  // the most it changes K - G
  // (b - a)·(largest value - smallest value) where the value of largest
  // magnitude is at a node inside (a peak between the outermost nodes), else 0.
  double spread = 0.0;
};

// Whether x lies strictly between the doubles next to the ends of [a, b]
// (either order of the ends).
bool clear_of_ends(double x, double a, double b) {
  const double lo = std::fmin(a, b), hi = std::fmax(a, b);
  return std::nextafter(lo, hi) < x && x < std::nextafter(hi, lo);
}

// Whether x lies on `end`'s side of the double next to `end` towards `other`,
// that double included.
bool next_to(double x, double end, double other) {
  const double beside = std::nextafter(end, other);
  return end < other ? x <= beside : x >= beside;
}

// Whether x lies strictly between a and b (either order).
bool inside(double x, double a, double b) { return std::fmin(a, b) < x && x < std::fmax(a, b); }

// x + y and the error of its rounding, exactly.
std::pair<double, double> two_sum(double x, double y) {
  const double s = x + y, y_part = s - x, x_part = s - y_part;
  return {s, (x - x_part) + (y - y_part)};
}

double spacing(double v) {
  const double m = std::fabs(v);
  return std::nextafter(m, std::numeric_limits<double>::infinity()) - m;
}

// Whether the outermost nodes of [a, b] stand kNodeSpacings spacings of
// doubles or more inside its ends (either order of the ends).
bool nodes_inside(double a, double b) {
  const double m = (a + b) * 0.5;
  const double reach = ((b - a) * 0.5) * kNodes.back();
  return std::fabs((m - reach) - a) >= kNodeSpacings * spacing(a) &&
         std::fabs(b - (m + reach)) >= kNodeSpacings * spacing(b);
}

// Whether [a, b] is at most kGridSpacings spacings of doubles wide (measured
// at its end of larger magnitude, where they are widest).
bool on_grid(double a, double b) {
  return std::fabs(b - a) <= kGridSpacings * spacing(std::fmax(std::fabs(a), std::fabs(b)));
}

// The fault of a rule whose values that are not finite all came from nodes
// on or next to an end, by the ends they came from.
Fault end_fault(bool at_a, bool at_b) {
  if (at_a != at_b) return at_a ? Fault::AtA : Fault::AtB;
  return Fault::AtBothEnds;
}

Rule gk15(ScalarFn f, std::uint64_t& evals, double a, double b, const Limits& limits) {
  const double m = (a + b) * 0.5;
  const double h = (b - a) * 0.5;
  const double fc = f(m);
  bool end_values_only = true, any_fault = false, at_a = false, at_b = false;
  const auto note = [&](double x, double v) {
    if (std::isfinite(v)) return;
    any_fault = true;
    if (clear_of_ends(x, a, b)) {
      end_values_only = false;
      return;
    }
    at_a = at_a || next_to(x, a, b);
    at_b = at_b || next_to(x, b, a);
  };
  note(m, fc);
  // The nodes m - h·x tend to a and m + h·x to b, whichever order the ends.
  std::array<double, 7> x_up, x_down, up, down;
  double outer_values = 0.0;
  for (std::size_t i = 0; i < kNodes.size(); ++i) {
    x_up[i] = m + h * kNodes[i];
    x_down[i] = m - h * kNodes[i];
    up[i] = f(x_up[i]);
    down[i] = f(x_down[i]);
    note(x_up[i], up[i]);
    note(x_down[i], down[i]);
    outer_values = std::fabs(up[i]) + std::fabs(down[i]);  // the last pair's stays
  }
  evals += 15;
  // A finite value at a limit of the integral on which nodes rounded is taken
  // for a guard of a singular end where |f| grows from the centre to the
  // nearest node beside that limit and the value on the limit goes back
  // against that growth (0, or any value on the other side of the node
  // beside it). A singular end the guard hides would otherwise be halved
  // down to the grid of doubles, with every interval beside it. Where |f|
  // falls towards the limit (a root's branch point), or goes on growing onto
  // it (an integrand steep but finite there), the value is the integrand's
  // own and the halving goes on.
  const auto guarded_end = [&](const std::array<double, 7>& xs, const std::array<double, 7>& vs, double end) {
    if (!limits.holds(end) || xs.back() != end) return false;
    for (std::size_t i = kNodes.size(); i-- > 0;)
      if (xs[i] != end) return std::fabs(vs[i]) > std::fabs(fc) && (vs.back() - vs[i]) * (vs[i] - fc) < 0.0;
    return false;
  };
  if (guarded_end(x_down, down, a)) any_fault = at_a = true;
  if (guarded_end(x_up, up, b)) any_fault = at_b = true;
  double k = kKronrodCentre * fc;
  double g = kGaussCentre * fc;
  for (std::size_t i = 0; i < kNodes.size(); ++i) {
    const double pair = up[i] + down[i];
    k += kKronrodWeights[i] * pair;
    if (i % 2 == 1) g += kGaussWeights[i] * pair;
  }
  const Fault fault = !any_fault        ? Fault::None
                      : end_values_only ? end_fault(at_a, at_b)
                      : on_grid(a, b)   ? Fault::OnGrid
                                        : Fault::None;
  Rule rule{h * k, h * g, std::fabs(h) * kKronrodWeights.back() * outer_values, fault};
  // Where each node stands off the point the rule puts it at: the midpoint
  // and half-length carry the roundings of a + b and b - a, each node that of
  // h·x and of adding it to m. The slope of f at a node is taken from its
  // neighbours' values over their ideal distance, h·(difference of their
  // positions), whose h cancels against the rule's.
  const double sum_error = two_sum(a, b).second, diff_error = two_sum(b, -a).second;
  std::array<double, 15> off, vs;  // from a to b: down[6..0], centre, up[0..6]
  off[7] = -0.5 * sum_error;
  vs[7] = fc;
  for (std::size_t i = 0; i < kNodes.size(); ++i) {
    const double step = h * kNodes[i], step_error = std::fma(h, kNodes[i], -step);
    const double centre_error = 0.5 * sum_error, reach_error = 0.5 * diff_error * kNodes[i];
    off[8 + i] = -two_sum(m, step).second - step_error - (centre_error + reach_error);
    off[6 - i] = -two_sum(m, -step).second + step_error - centre_error + reach_error;
    vs[8 + i] = up[i];
    vs[6 - i] = down[i];
  }
  double low = vs[0], high = vs[0];
  std::size_t peak = 0;
  for (std::size_t j = 0; j < vs.size(); ++j) {
    const std::size_t before = j == 0 ? 0 : j - 1, after = j + 1 == vs.size() ? j : j + 1;
    if (off[j] != 0.0) {  // an empty interval (h = 0) has every node where the rule puts it
      const double change = (vs[after] - vs[before]) * off[j];
      rule.shift_k += kSlopeWeights.kronrod[j] * change;
      rule.placement_kg += std::fabs(kSlopeWeights.difference[j] * change);
    }
    low = std::fmin(low, vs[j]);
    high = std::fmax(high, vs[j]);
    if (std::fabs(vs[j]) > std::fabs(vs[peak])) peak = j;
  }
  if (peak != 0 && peak + 1 != vs.size()) rule.spread = 2.0 * std::fabs(h) * (high - low);
  return rule;
}

// Where halving stopped while an interval failed its test (a singular point,
// the grid of doubles, the depth bound): the interval kept there and the
// error it accepted.
struct Blocked {
  double lo = 0.0, hi = 0.0;  // the interval, in increasing order
  double error = 0.0;
};

// How many such points a run remembers: those of largest error.
constexpr std::size_t kBlockedPoints = 8;

// What stays the same over one adaptive run.
struct Run {
  ScalarFn f;
  Limits limits;
  double rel_tol;
  std::uint64_t max_depth;
  std::uint64_t& evals;
  Leaves& leaves;
  std::uint64_t singular_limits = 0;  // halves met at a singular limit of the integral so far
  double rule_error = 0.0;            // the summed error without what rounding and the grid add
  std::array<Blocked, kBlockedPoints> blocked{};
  std::size_t n_blocked = 0;

  void block(double a, double b, double error) {
    const Blocked point{std::fmin(a, b), std::fmax(a, b), error};
    if (n_blocked < blocked.size()) {
      blocked[n_blocked++] = point;
      return;
    }
    std::size_t least = 0;
    for (std::size_t i = 1; i < n_blocked; ++i)
      if (blocked[i].error < blocked[least].error) least = i;
    if (blocked[least].error < error) blocked[least] = point;
  }

  // Whether [a, b] lies within its own width of an interval kept where
  // halving stopped, one that accepted an error no smaller than `error`.
  bool beside_blocked(double a, double b, double error) const {
    const double lo = std::fmin(a, b), hi = std::fmax(a, b);
    for (std::size_t i = 0; i < n_blocked; ++i) {
      const double gap = std::fmax(0.0, std::fmax(blocked[i].lo - hi, lo - blocked[i].hi));
      if (error <= blocked[i].error && gap <= hi - lo) return true;
    }
    return false;
  }
};

// Why an interval is kept.
enum class Kept {
  Passed,     // it met its tolerance, or K = G
  NotFinite,  // K or G is not finite: halving cannot improve it
  Bound,      // the depth bound or the evaluation budget
  Grid,       // a half would hold no double strictly inside
  Singular,   // a half's rule met a singular point
  Rounding,   // beside a blocked point, its K - G is what rounding its nodes makes
  Coarse,     // beside a singular limit, its own rule is a better account than its halves'
};

// adaptive_gk over [a, b] from the interval's rule, already evaluated.
// `beneath_coarse`: an ancestor's halves already had nodes within
// kNodeSpacings spacings of their ends.
double refine_rule(Run& run, const Rule& rule, double a, double b, double abs_tol, std::uint64_t depth,
                   bool beneath_coarse) {
  Leaves& leaves = run.leaves;
  const double k = rule.k, g = rule.g, error = std::fabs(k - g);
  const double tol = std::fmax(abs_tol, run.rel_tol * std::fabs(k));  // fmax ignores a NaN operand
  // A kept interval adds to the summed error its |K - G| and `unseen`, and
  // to the summed rounding the change that rounding its nodes to the grid of
  // doubles makes in K (which K - G need not show; one kept for rounding has
  // had it taken off). `unseen` is, for one kept because a half met a singular end of this
  // interval, its outermost nodes' share of K (those nodes stand within about
  // a spacing of doubles of that end, rounding moves them by as much as their
  // distance from it, and the Gauss rule, which does not use them, cannot
  // tell); for one kept because a half met a singular point inside, all of
  // |K| (which of its nodes stand near that point is not known; the midpoint
  // the halves share is such a point: the centre node stands on it, beside
  // the singular point). One kept at the grid of doubles (its halves would
  // hold no double inside, or the depth bound stopped it a few hundred
  // spacings wide) with a peak between its outermost nodes adds the spread
  // of its values over its width: between doubles a few spacings apart, a
  // singular point the grid never reaches holds mass no rule there sees.
  // Where halving stopped while the interval failed its test by more than
  // rounding explains (or at a singular point), the run remembers the point
  // and the error accepted there.
  const auto keep = [&](Kept why, double unseen = 0.0) {
    run.rule_error += error + unseen;
    if (why == Kept::Grid || (why == Kept::Bound && on_grid(a, b))) unseen += rule.spread;
    leaves.error_sum += error + unseen;
    if (why != Kept::Rounding) leaves.rounding += rule.shift_k;
    leaves.magnitude_sum += std::fabs(k);
    const bool stopped = why == Kept::Bound || why == Kept::Grid || why == Kept::Singular || why == Kept::Coarse;
    if (stopped && (why == Kept::Singular || error > rule.placement_kg)) run.block(a, b, error + unseen);
    return k;
  };
  if (!std::isfinite(k) || !std::isfinite(g)) return keep(Kept::NotFinite);
  if (k == g || tol > error) return keep(Kept::Passed);
  if (depth >= run.max_depth || run.evals >= kEvaluationBudget) return keep(Kept::Bound);
  // A half with no double strictly inside has its nodes, its centre too,
  // rounded onto its ends: its rule would not sample the half it stands for.
  const double m = (a + b) * 0.5;
  if (!inside((a + m) * 0.5, a, m) || !inside((m + b) * 0.5, m, b)) return keep(Kept::Grid);
  // Within its own width of a point where halving stopped, an interval whose
  // K and G differ by no more than rounding its nodes to the grid of doubles
  // makes of them, and by no more than the error accepted at that point, is
  // kept: its halves see the same rounding, and beside a singular end at an
  // offset refining them would cost evaluations that grow with the offset
  // while the point's own error stays. Its K is taken less the change that
  // rounding its nodes makes in it to first order, which halving down to the
  // grid would have averaged away. An interval at a limit of the integral is
  // not kept so: the chain at a singular end goes on to that end. Anywhere
  // else a failing interval is halved, whatever other intervals accepted.
  if (!run.limits.holds(a) && !run.limits.holds(b) && std::isfinite(rule.shift_k) && error <= rule.placement_kg &&
      run.beside_blocked(a, b, error))
    return keep(Kept::Rounding) - rule.shift_k;
  base::check_cancel();  // the splits can number 2^max_depth
  // The left half's b is the midpoint, the right half's a. A half whose rule
  // meets a singular point is dropped and this interval kept instead.
  const auto unseen = [&](const Rule& half, Fault own_end, double end) {
    if (half.fault != own_end) return std::fabs(k);
    if (run.limits.holds(end)) ++run.singular_limits;
    return rule.outer;
  };
  const Rule left = gk15(run.f, run.evals, a, m, run.limits);
  if (left.fault != Fault::None) return keep(Kept::Singular, unseen(left, Fault::AtA, a));
  const Rule right = gk15(run.f, run.evals, m, b, run.limits);
  if (right.fault != Fault::None) return keep(Kept::Singular, unseen(right, Fault::AtB, b));
  // The first interval whose halves' outermost nodes stand within a few
  // spacings of doubles of their ends is the last whose nodes the grid leaves
  // where the rule puts them. Below it, beside a limit of the integral, every
  // level's outermost nodes round by as much as their distance from the end:
  // beside a singular limit that adds an error to K at each level down to the
  // one that meets the limit, which no halving reduces and the Gauss rule does
  // not see. Where the refinement below meets a singular limit, the two
  // accounts of this interval, its own rule and what its halves found, are
  // weighed by their errors, as an extrapolating integrator chooses between
  // its extrapolated and its summed result: this interval's K is kept when its
  // |K - G| is no larger than what the refinement below added to the summed
  // error (as beside a log end), and the halves' sum otherwise (as beside an
  // inverse power, whose mass the deeper halving reaches). At the origin the
  // grid is fine enough that the halving never gets here, and a singular end
  // is resolved as deep as max_depth lets it go.
  const bool coarse = !beneath_coarse && (!nodes_inside(a, m) || !nodes_inside(m, b));
  const Leaves before = leaves;
  const double rule_error_before = run.rule_error;
  const std::uint64_t limits_before = run.singular_limits;
  // The half of larger error is refined first, so that what it has to accept
  // at a singular point is known when its sibling is judged.
  const double sub_tol = abs_tol / kSqrt2;
  const bool beneath = beneath_coarse || coarse;
  double left_value = 0.0, right_value = 0.0;
  if (std::fabs(right.k - right.g) > std::fabs(left.k - left.g)) {
    right_value = refine_rule(run, right, m, b, sub_tol, depth + 1, beneath);
    left_value = refine_rule(run, left, a, m, sub_tol, depth + 1, beneath);
  } else {
    left_value = refine_rule(run, left, a, m, sub_tol, depth + 1, beneath);
    right_value = refine_rule(run, right, m, b, sub_tol, depth + 1, beneath);
  }
  if (coarse && run.singular_limits != limits_before && error <= run.rule_error - rule_error_before) {
    leaves = before;
    run.rule_error = rule_error_before;
    return keep(Kept::Coarse);
  }
  return left_value + right_value;
}

}  // namespace

std::pair<double, double> gk15_pair(ScalarFn f, std::uint64_t& evals, double a, double b) {
  const Rule rule = gk15(f, evals, a, b, Limits{});
  return {rule.k, rule.g};
}

double adaptive_gk(ScalarFn f, double a, double b, double abs_tol, double rel_tol, std::uint64_t max_depth,
                   std::uint64_t depth, std::uint64_t& evals, Leaves& leaves) {
  base::check_cancel();
  Run run{f, Limits{a, b}, rel_tol, max_depth, evals, leaves};
  const Rule rule = gk15(f, evals, a, b, run.limits);
  return refine_rule(run, rule, a, b, abs_tol, depth, false);
}

QuadResult quad(ScalarFn f, double a, double b, double abs_tol, double rel_tol, std::uint64_t max_subdivisions) {
  check_limits(a, b);
  std::uint64_t evals = 0;
  Leaves leaves;
  base::check_cancel();
  // The rule over all of [a, b] starts the refinement and gives the error
  // estimate.
  Run run{f, Limits{a, b}, rel_tol, max_subdivisions, evals, leaves};
  const Rule root = gk15(f, evals, a, b, run.limits);
  const double value = refine_rule(run, root, a, b, abs_tol, 0, false);
  // Every kept interval counts, those where halving stopped included, and
  // what rounding the nodes to the grid of doubles made of the value. The
  // relative part is taken of the sum of |K|, the integral of |f| as the
  // rule sees it, so that an integral that cancels (|value| far below the
  // integral of |f|) is judged by the accuracy its parts were held to. A NaN
  // sum fails the comparison.
  const double tol = std::fmax(abs_tol, rel_tol * leaves.magnitude_sum);  // fmax ignores a NaN operand
  const double error = leaves.error_sum + std::fabs(leaves.rounding);
  const bool converged = std::isfinite(error) && error <= tol;
  return {value, std::fabs(root.k - root.g), evals, converged};
}

}  // namespace ondrel_optim::integrate::quad
