/*
 * Each factory tags an error with its kind, keeps the arguments it was given in that kind's fields
 * and composes the whole display text there and then, so the text and the stored fields come from
 * the same values.
 */
#include "ondrel_optim/error.hpp"

#include <string>

#include "voveve_zida/error/error.hpp"

namespace ondrel_optim::error {

OptimError OptimError::convergence_failure(std::uint64_t iterations) {
  OptimError e(Kind::ConvergenceFailure);
  e.iterations_ = iterations;
  e.display_ = "convergence failure after " + std::to_string(iterations) + " iterations";
  return e;
}

OptimError OptimError::non_finite(std::string_view context) {
  OptimError e(Kind::NonFinite);
  e.a_ = context;
  e.display_ = "non-finite value encountered in ";
  e.display_ += context;
  return e;
}

// The name goes in backquotes before the reason: "n" with "must be positive" reads "invalid
// parameter `n`: must be positive".
OptimError OptimError::invalid_parameter(std::string_view name, std::string_view reason) {
  OptimError e(Kind::InvalidParameter);
  e.a_ = name;
  e.b_ = reason;
  e.display_ = "invalid parameter `";
  e.display_ += name;
  e.display_ += "`: ";
  e.display_ += reason;
  return e;
}

OptimError OptimError::invalid_bracket() {
  OptimError e(Kind::InvalidBracket);
  e.display_ = "bracket does not contain a root (f(a) and f(b) must have opposite signs)";
  return e;
}

OptimError OptimError::core(const voveve_zida::error::CoreError& c) {
  OptimError e(Kind::CoreError);
  // The error holds its own copy of c, so the caller's object may go away.
  e.core_ = std::make_shared<const voveve_zida::error::CoreError>(c);
  e.display_ = std::string("core error: ") + c.what();
  return e;
}

}  // namespace ondrel_optim::error
