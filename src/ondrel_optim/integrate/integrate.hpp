#pragma once
// Definite integrals over [a, b]: adaptive Gauss-Kronrod (G7-K15) and the
// composite Simpson and trapezoid rules. Reversed limits negate the result.
#include <cstdint>
#include <utility>

#include "ondrel_optim/roots/roots.hpp"

namespace ondrel_optim::integrate {

using roots::ScalarFn;

struct QuadResult {
  double value = 0.0;
  double error_estimate = 0.0;  // always 0 for the fixed rules
  std::uint64_t n_evals = 0;
  bool converged = true;  // quad: whether the tolerance was reached; the fixed rules have none
};

// InvalidParameter `a` or `b` for a limit that is not finite: the rules
// evaluate f at points between the limits, which then are not numbers.
void check_limits(double a, double b);

}  // namespace ondrel_optim::integrate

namespace ondrel_optim::integrate::quad {

// Past this many evaluations no interval is split any more, so every run ends
// (an always-NaN integrand or zero tolerances would otherwise descend to the
// full depth on every branch).
inline constexpr std::uint64_t kEvaluationBudget = 1'000'000;

// (K, G): the 15-point Kronrod and the embedded 7-point Gauss estimates from
// the same 15 values: f(m) first, then f(m + h·x), f(m - h·x) for each node x
// in increasing order. Adds 15 to `evals`.
std::pair<double, double> gk15_pair(ScalarFn f, std::uint64_t& evals, double a, double b);

// What the intervals an adaptive run kept say of its tolerance.
struct Leaves {
  double error_sum = 0.0;      // the sum of |K - G| over the kept intervals (with the shares below)
  double magnitude_sum = 0.0;  // the sum of |K| over the kept intervals
  double rounding = 0.0;       // the sum of what rounding their nodes to the grid of doubles makes in K
};

// K when max(abs_tol, rel_tol·|K|) > |K - G| or K = G, when K or G is not
// finite, when the interval is at max_depth or the evaluation budget is spent,
// or when a half would hold no double strictly inside it. Also K when the rule
// of either half meets a singular point the grid of doubles placed a node on:
// values that are not finite only at nodes that rounded onto an end of the half
// or onto the double next to one, or any such value in a half at most 512
// spacings of doubles wide. An outermost node that rounded onto `a` or `b` of
// the outermost call (the limits) with a finite value there counts as a value
// that is not finite when |f| at the nearest node beside that limit exceeds |f|
// at the half's centre and the value on the limit goes back against that
// growth (a singular end guarded with a finite value). Also K for an interval
// that does not touch a limit, lies within its own width of an interval kept
// where halving stopped (at a singular point, the grid of doubles or the depth
// bound, failing its test by more than rounding explains), and whose |K - G|
// is no more than rounding its nodes to the grid of doubles makes of it to
// first order and no more than the error accepted there; that change is
// taken off its K. Otherwise the sum of
// both halves (left + right), each with abs_tol / sqrt 2 and depth + 1; both
// halves' rules are evaluated (left first) before either is refined, and the
// half of larger |K - G| is refined first. Every K kept adds |K| to
// `leaves.magnitude_sum`, the change rounding its nodes makes in K to first
// order to `leaves.rounding` (unless taken off), and to `leaves.error_sum` its
// |K - G|, for a half's singular point its
// outermost nodes' share of K (a point at an end of [a, b]) or |K| (a point
// inside [a, b], the midpoint the halves share included), and for an interval
// stopped at the grid of doubles (no double inside a half, or the depth bound
// at most 512 spacings wide) with its value of largest magnitude at a node
// inside, its width times the spread of its values. The
// first interval of a branch whose halves' outermost nodes stand less than 4
// spacings of doubles inside their ends keeps its own K instead of its halves'
// sum when the refinement below it met a singular point at a limit and added
// no less than its |K - G| (with the singular shares) to the summed error; what
// that refinement added to `leaves` is then withdrawn.
double adaptive_gk(ScalarFn f, double a, double b, double abs_tol, double rel_tol, std::uint64_t max_depth,
                   std::uint64_t depth, std::uint64_t& evals, Leaves& leaves);

// `max_subdivisions` bounds the depth of halving. error_estimate is |K - G| of
// the unrefined rule over [a, b], the first 15 of the counted evaluations.
// converged: the summed error of the kept intervals (every one, those stopped
// at a singular point, the grid of doubles or the depth bound included) plus
// |summed rounding| is finite and within max(abs_tol, rel_tol·(sum of |K|
// over them)).
// InvalidParameter `a` or `b` for a limit that is not finite.
QuadResult quad(ScalarFn f, double a, double b, double abs_tol, double rel_tol, std::uint64_t max_subdivisions);

}  // namespace ondrel_optim::integrate::quad

namespace ondrel_optim::integrate::simpson {
// n panels (n + 1 evaluations); InvalidParameter `a` or `b` for a limit that is
// not finite, then `n` unless n is positive and even.
QuadResult simpson(ScalarFn f, double a, double b, std::uint64_t n);
}  // namespace ondrel_optim::integrate::simpson

namespace ondrel_optim::integrate::trapezoid {
// n panels (n + 1 evaluations); InvalidParameter `a` or `b` for a limit that is
// not finite, then `n` when n is 0.
QuadResult trapezoid(ScalarFn f, double a, double b, std::uint64_t n);
}  // namespace ondrel_optim::integrate::trapezoid
