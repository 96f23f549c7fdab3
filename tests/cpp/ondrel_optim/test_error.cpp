// Display texts of the library's error, which are the whole of what reaches users.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ondrel_optim/error.hpp"
#include "ondrel_optim/interpolate/interp.hpp"
#include "ondrel_optim/minimize/minimize.hpp"
#include "ondrel_optim/ode/method.hpp"
#include "voveve_zida/error/error.hpp"
#include "../refusals.hpp"

namespace {

using ondrel_optim::OptimError;
using Kind = OptimError::Kind;

TEST(OptimError, DisplayTexts) {
  struct Case {
    OptimError error;
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {OptimError::convergence_failure(50), Kind::ConvergenceFailure, "convergence failure after 50 iterations"},
      {OptimError::non_finite("objective"), Kind::NonFinite, "non-finite value encountered in objective"},
      {OptimError::invalid_parameter("x0", "must not be empty"), Kind::InvalidParameter,
       "invalid parameter `x0`: must not be empty"},
      {OptimError::invalid_bracket(), Kind::InvalidBracket,
       "bracket does not contain a root (f(a) and f(b) must have opposite signs)"},
      {OptimError::core(voveve_zida::CoreError::singular_matrix()), Kind::CoreError, "core error: singular matrix"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    // text is a std::string, so the characters are compared and not two pointers.
    EXPECT_EQ(c.error.what(), c.text);
  }
}

TEST(OptimError, FieldsAndWrappedError) {
  // The parts stay readable on their own: name and reason come back as given, while what() joins
  // them into one sentence with backticks around the name.
  const OptimError p = OptimError::invalid_parameter("jac", "gradient must have the shape of x0");
  EXPECT_EQ(p.as<OptimError::InvalidParameter>()->name, "jac");
  EXPECT_EQ(p.as<OptimError::InvalidParameter>()->reason, "gradient must have the shape of x0");
  // The pointer from as() is read before the temporary error dies at the end of this statement; do
  // not keep it longer.
  EXPECT_EQ(OptimError::convergence_failure(7).as<OptimError::ConvergenceFailure>()->iterations, 7u);
  // An error that wraps nothing answers with null, not with an empty CoreError.
  EXPECT_EQ(p.wrapped<voveve_zida::CoreError>(), nullptr);
  const OptimError c = OptimError::core(voveve_zida::CoreError::invalid_argument("bad"));
  // ASSERT ends the test here on null, so the next line does not dereference it.
  ASSERT_NE(c.wrapped<voveve_zida::CoreError>(), nullptr);
  EXPECT_EQ(*c.wrapped<voveve_zida::CoreError>(), voveve_zida::CoreError::invalid_argument("bad"));
  const OptimError copy = c;  // copies share the wrapped error and keep the text
  EXPECT_STREQ(copy.what(), "core error: invalid argument: bad");
}

// Unknown method names, and the two methods that need a gradient, refused with
// their whole texts in the order minimize checks them.
TEST(OptimRefusals, MethodNames) {
  namespace om = ondrel_optim::minimize;
  // The flag says whether a gradient function was given. "newton" gets the same text either way,
  // so the name is checked before the gradient. "GD" and "lbfgsb" are refused just for the missing
  // gradient, which shows that both are accepted spellings.
  const refusals::Cases cases = {
      {[] { om::parse_method("newton", false); },
       "method must be 'bfgs', 'nelder-mead', 'gradient-descent', or 'l-bfgs-b'"},
      {[] { om::parse_method("newton", true); },
       "method must be 'bfgs', 'nelder-mead', 'gradient-descent', or 'l-bfgs-b'"},
      {[] { om::parse_method("GD", false); }, "gradient-descent requires 'jac' (gradient function)"},
      {[] { om::parse_method("lbfgsb", false); }, "l-bfgs-b requires 'jac' (gradient function)"},
      {[] { ondrel_optim::interpolate::parse_interp1d_method("quadratic"); },
       "method must be 'linear', 'cubic', or 'bspline'"},
      {[] { ondrel_optim::interpolate::parse_interp2d_method("nearest"); }, "method must be 'bilinear' or 'bicubic'"},
      {[] { ondrel_optim::ode::parse_method("rk4"); }, "method must be 'euler', 'rk45', or 'bdf2'"},
  };
  refusals::expect_refused<OptimError>(cases);
  EXPECT_EQ(om::parse_method("l-bfgs-b", true), om::Method::Lbfgsb);
  // The capitals and the underscore do not matter: this is read as 'nelder-mead', which needs no
  // gradient and so passes with false.
  EXPECT_EQ(om::parse_method("Nelder_Mead", false), om::Method::NelderMead);
}

}  // namespace
