#pragma once
// Minimum of a real function of one real variable on an interval, for
// functions unimodal there. Neither method fails: a run that does not reach
// its tolerance, or ends on a value that is not a number, returns its best
// point with `converged` false.
#include <cstdint>

#include "ondrel_optim/roots/roots.hpp"

namespace ondrel_optim::minimize_1d {

using roots::ScalarFn;

struct Minimize1dResult {
  double x_min = 0.0;
  double f_min = 0.0;  // f at x_min
  std::uint64_t iterations = 0;
  bool converged = false;
};

// The golden-section fractions as fixed 15-digit literals, not the correctly
// rounded (3 - sqrt 5) / 2 and (sqrt 5 - 1) / 2: every trial point depends on them.
inline constexpr double kGoldenC = 0.381966011250105;
inline constexpr double kGoldenR = 0.618033988749895;

}  // namespace ondrel_optim::minimize_1d

namespace ondrel_optim::minimize_1d::golden {
// The ends are used in the order given (a > b mirrors the trial points). Stops
// when |b - a| < xtol; 2 + (iterations that did not stop) evaluations.
Minimize1dResult golden_section(ScalarFn f, double a, double b, double xtol, std::uint64_t max_iter);
}  // namespace ondrel_optim::minimize_1d::golden

namespace ondrel_optim::minimize_1d::brent {
// Parabolic interpolation through the three best points, with golden-section
// steps when the parabola is unsafe; the tolerance is relative to |x|
// (|x|·xtol + 1e-20). 1 + (iterations that did not stop) evaluations.
Minimize1dResult brent_min(ScalarFn f, double a, double b, double xtol, std::uint64_t max_iter);
}  // namespace ondrel_optim::minimize_1d::brent
