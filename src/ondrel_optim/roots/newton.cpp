/*
 * Follows tangents from x0 without a bracket, returning on a small residual, a small step or a
 * spent budget, and throwing when a tangent gives no usable next point.
 */
#include <cmath>

#include "base/cancel.hpp"
#include "ondrel_optim/error.hpp"
#include "ondrel_optim/roots/roots.hpp"

namespace ondrel_optim::roots::newton {

RootResult newton(ScalarFn f, ScalarFn fprime, double x0, const RootOptions& o) {
  double x = x0;
  for (std::uint64_t k = 0;; ++k) {
    base::check_cancel();
    // The final iterate is reported unconverged even if its residual is below ftol; max_iter 0
    // returns x0 this way.
    if (k == o.max_iter) return {x, f(x), o.max_iter, false};
    const double fx = f(x);
    if (std::fabs(fx) < o.ftol) return {x, fx, k + 1, true};
    const double dfx = fprime(x);
    // A NaN derivative passes this test and fails on the iterate below.
    if (std::fabs(dfx) < kEps) throw OptimError::non_finite("newton: derivative is near zero");
    const double next = x - fx / dfx;
    if (!std::isfinite(next)) throw OptimError::non_finite("newton: iterate became non-finite");
    // A small step alone counts as convergence, so the returned residual may still exceed ftol.
    if (std::fabs(next - x) < o.xtol) return {next, f(next), k + 1, true};
    x = next;
  }
}

}  // namespace ondrel_optim::roots::newton
