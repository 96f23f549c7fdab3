#pragma once
// Zeros of a real function of one real variable: bisection and Brent's method
// on a bracket, Newton's method from a start point. Running out of iterations
// is no error: the result carries the last estimate with `converged` false.
#include <cstdint>

#include "ondrel_optim/function_ref.hpp"

namespace ondrel_optim::roots {

// A real function of one real variable, borrowed for one call.
using ScalarFn = FunctionRef<double(double)>;

// Tolerances are used as given; their sign is not tested.
struct RootOptions {
  double xtol = 1e-12;  // on the abscissa
  double ftol = 1e-12;  // on the function value
  std::uint64_t max_iter = 100;
};

struct RootResult {
  double root = 0.0;
  double f_root = 0.0;  // f at root, as last evaluated
  std::uint64_t iterations = 0;
  bool converged = false;
};

// 2^-52, the spacing of doubles at 1.
inline constexpr double kEps = 2.220446049250313e-16;

}  // namespace ondrel_optim::roots

namespace ondrel_optim::roots::bisection {
// Raises InvalidBracket unless f(a) and f(b) differ in being positive (> 0).
// Evaluates f(a), f(b), then one midpoint per iteration.
RootResult bisection(ScalarFn f, double a, double b, const RootOptions& options);
}  // namespace ondrel_optim::roots::bisection

namespace ondrel_optim::roots::brent {
// Inverse quadratic interpolation and secant steps, guarded by bisection.
// Raises InvalidBracket as bisection does.
RootResult brent_root(ScalarFn f, double a, double b, const RootOptions& options);
}  // namespace ondrel_optim::roots::brent

namespace ondrel_optim::roots::newton {
// Raises NonFinite when the derivative is near zero (|f'| < 2^-52) or an
// iterate is not finite.
RootResult newton(ScalarFn f, ScalarFn fprime, double x0, const RootOptions& options);
}  // namespace ondrel_optim::roots::newton
