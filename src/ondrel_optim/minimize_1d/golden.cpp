#include <cmath>

#include "ondrel_optim/minimize_1d/minimize_1d.hpp"

#include "base/cancel.hpp"

namespace ondrel_optim::minimize_1d::golden {

Minimize1dResult golden_section(ScalarFn f, double a, double b, double xtol, std::uint64_t max_iter) {
  double x1 = kGoldenC * (b - a) + a;
  double f1 = f(x1);
  double x2 = (b - a) * kGoldenR + a;
  double f2 = f(x2);
  std::uint64_t iterations = max_iter;
  bool converged = false;
  for (std::uint64_t k = 1; k <= max_iter; ++k) {
    base::check_cancel();
    if (std::fabs(b - a) < xtol) {
      iterations = k;
      converged = true;
      break;
    }
    // With a NaN on either side the interval shrinks from the a side.
    if (f2 > f1) {
      b = x2;
      x2 = x1;
      f2 = f1;
      x1 = (b - a) * kGoldenC + a;
      f1 = f(x1);
    } else {
      a = x1;
      x1 = x2;
      f1 = f2;
      x2 = (b - a) * kGoldenR + a;
      f2 = f(x2);
    }
  }
  // A bracket that closed on values that are not numbers found no minimum.
  if (f1 < f2) return {x1, f1, iterations, converged && !std::isnan(f1)};
  return {x2, f2, iterations, converged && !std::isnan(f2)};
}

}  // namespace ondrel_optim::minimize_1d::golden
