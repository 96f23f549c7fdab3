#pragma once
// The bracket test shared by the bracketing root finders.
#include "ondrel_optim/error.hpp"
#include "ondrel_optim/roots/roots.hpp"

namespace ondrel_optim::roots::internal {

// "Positive" is a strict > 0: zero and NaN are not positive.
inline bool positive(double v) { return v > 0.0; }

// f(a) then f(b); InvalidBracket when both or neither are positive, so an end
// whose value is exactly 0 passes only when the other end's value is positive.
inline void bracket(ScalarFn f, double a, double b, double& fa, double& fb) {
  fa = f(a);
  fb = f(b);
  if (positive(fa) == positive(fb)) throw OptimError::invalid_bracket();
}

}  // namespace ondrel_optim::roots::internal
