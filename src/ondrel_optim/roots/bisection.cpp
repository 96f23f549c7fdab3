#include <cmath>

#include "base/cancel.hpp"
#include "ondrel_optim/roots/internal/bracket.hpp"
#include "ondrel_optim/roots/roots.hpp"

namespace ondrel_optim::roots::bisection {

RootResult bisection(ScalarFn f, double a, double b, const RootOptions& o) {
  using internal::positive;
  double fa, fb;
  internal::bracket(f, a, b, fa, fb);
  if (o.max_iter == 0) return {a, fa, 0, false};
  double m = a, fm = fa;
  for (std::uint64_t k = 1; k <= o.max_iter; ++k) {
    base::check_cancel();
    // The width test uses the interval as it was before this step's midpoint.
    const double half_width = std::fabs(b - a) * 0.5;
    m = (a + b) * 0.5;
    fm = f(m);
    // A midpoint on an end means no double lies between the ends: the root is
    // bracketed as closely as doubles can hold it, wherever it lies.
    if (std::fabs(fm) < o.ftol || half_width < o.xtol || m == a || m == b) return {m, fm, k, true};
    if (positive(fm) != positive(fa)) {
      b = m;
    } else {
      a = m;
      fa = fm;
    }
  }
  return {m, fm, o.max_iter, false};
}

}  // namespace ondrel_optim::roots::bisection
