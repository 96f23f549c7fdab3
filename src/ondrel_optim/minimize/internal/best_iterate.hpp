#pragma once
// The lowest iterate of a run, for this library only. A step taken without a
// decrease test (a fixed step, a line search's forced last step, a step along
// a direction that does not descend) can raise the objective, and the run may
// then end above a value it had reached: the result goes back to that point.
// A rise within the objective's rounding is no step back: near a minimum the
// values of neighbouring iterates differ only in their last bits, and there
// the last iterate, where the stopping test was met, stands.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "ondrel_optim/minimize/minimize.hpp"

namespace ondrel_optim::minimize::internal {

// The rise two values of one objective may show from rounding alone, in
// machine epsilons of the larger magnitude: a value summed from many terms
// carries several units of rounding, and two of them differ by twice that.
constexpr double kRoundingEpsilons = 16.0;

// True when `last` is above `best` by no more than rounding: kRoundingEpsilons
// of the larger magnitude, or `spread` where that is larger (how much f varied
// across the points a numerical gradient evaluated around `last`: a smaller
// difference is below what the run reads of f there). Both scale with f, so
// the verdict is the same for f and 2^k f. A spread that is not finite
// resolves nothing.
inline bool within_rounding(double best, double last, double spread) {
  const double rise = last - best;
  if (!std::isfinite(rise)) return false;
  const double band = kRoundingEpsilons * std::numeric_limits<double>::epsilon() *
                      std::max(std::abs(best), std::abs(last));
  return rise <= std::max(band, std::isfinite(spread) ? spread : 0.0);
}

class BestIterate {
 public:
  // Called as the run moves from the iterate (x, fx, g) to one of value
  // `next`. Only a move upwards from below everything kept so far is kept: a
  // run that only descends copies nothing, and a NaN value is never lower.
  void leaving(const Tensor<double>& x, double fx, const Tensor<double>& g, double next) {
    if (!(next > fx) || (held_ && !(fx < fun_))) return;
    x_ = x;
    fun_ = fx;
    grad_ = g;
    held_ = true;
  }

  // Puts the kept iterate into r when r's value is above it beyond rounding
  // (see within_rounding; `spread` is that of the numerical gradient read at
  // r's point, 0 for an exact gradient). No stopping test was met at the kept
  // point, so r no longer reads as converged; within rounding, r stays as it
  // is, with the verdict of the test that stopped the run there.
  void settle(MinimizeResult& r, double spread = 0.0) && {
    if (!held_ || !(fun_ < r.fun) || within_rounding(fun_, r.fun, spread)) return;
    r.x = std::move(x_);
    r.fun = fun_;
    r.grad = std::move(grad_);
    r.converged = false;
    r.best_returned = true;
  }

 private:
  Tensor<double> x_;
  double fun_ = 0.0;
  Tensor<double> grad_;
  bool held_ = false;
};

}  // namespace ondrel_optim::minimize::internal
