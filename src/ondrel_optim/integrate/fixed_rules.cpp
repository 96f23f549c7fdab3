// The composite Simpson and trapezoid rules. Each abscissa is i·h + a, never
// accumulated, so the points do not drift over many panels.
#include <cmath>

#include "base/cancel.hpp"
#include "ondrel_optim/error.hpp"
#include "ondrel_optim/integrate/integrate.hpp"

namespace ondrel_optim::integrate {

// NaN fails isfinite as well as the infinities do. When both limits are bad, the error names `a`,
// which is tested first.
void check_limits(double a, double b) {
  if (!std::isfinite(a)) throw OptimError::invalid_parameter("a", "must be finite");
  if (!std::isfinite(b)) throw OptimError::invalid_parameter("b", "must be finite");
}

}  // namespace ondrel_optim::integrate

namespace ondrel_optim::integrate::simpson {

QuadResult simpson(ScalarFn f, double a, double b, std::uint64_t n) {
  check_limits(a, b);
  // Simpson's rule spans panels in pairs, so an odd n would leave one over; n = 0 would divide by
  // zero in h.
  if (n == 0 || n % 2 != 0) throw OptimError::invalid_parameter("n", "must be a positive even number");
  const double h = (b - a) / static_cast<double>(n);
  double sum = f(a);
  sum += f(b);
  base::CancelCounter cancel(1024);
  for (std::uint64_t i = 1; i < n; ++i) {
    cancel.add();
    // The ends weigh 1, and an even n makes the inner weights start and finish with 4: n = 4 gives
    // 1, 4, 2, 4, 1.
    const double w = i % 2 == 1 ? 4.0 : 2.0;
    sum += w * f(static_cast<double>(i) * h + a);
  }
  return {(h * sum) / 3.0, 0.0, n + 1, true};
}

}  // namespace ondrel_optim::integrate::simpson

namespace ondrel_optim::integrate::trapezoid {

QuadResult trapezoid(ScalarFn f, double a, double b, std::uint64_t n) {
  check_limits(a, b);
  if (n == 0) throw OptimError::invalid_parameter("n", "must be positive");
  const double h = (b - a) / static_cast<double>(n);
  double sum = f(a);
  sum += f(b);
  base::CancelCounter cancel(1024);
  for (std::uint64_t i = 1; i < n; ++i) {
    cancel.add();
    const double v = f(static_cast<double>(i) * h + a);
    // Inner points count twice and the final 0.5 halves everything: f(x) = x over [0, 2] with n =
    // 2 sums 0 + 2 + 2 = 4, giving 2.
    sum += v + v;
  }
  return {(h * sum) * 0.5, 0.0, n + 1, true};
}

}  // namespace ondrel_optim::integrate::trapezoid
