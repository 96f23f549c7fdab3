#pragma once
// The one error type of the numerical-methods library. what() is the display
// text; only that text ever reaches users, so there is no structural rendering.
#include <cstdint>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_optim::error {

struct OptimKinds {
  // Declaration order is the variant order.
  enum class Kind : std::uint8_t {
    ConvergenceFailure,
    NonFinite,
    InvalidParameter,
    InvalidBracket,
    CoreError,
    Refused,
  };

  using ConvergenceFailure = base::error::ConvergenceFailure<"convergence failure after ">;
  // `context` is a fixed text of static lifetime naming where the value appeared.
  struct NonFinite {
    void display(base::error::Text& t) const { t << "non-finite value encountered in " << context; }
    std::string_view context;
  };
  using InvalidParameter = base::error::InvalidParameter;
  using InvalidBracket = base::error::Fixed<
      "InvalidBracket", "bracket does not contain a root (f(a) and f(b) must have opposite signs)">;
  using CoreError = base::error::Wrapped<voveve_zida::error::CoreError, "CoreError", "core error: ">;
  using Refused = base::error::Refused;
  using Payload = std::variant<ConvergenceFailure, NonFinite, InvalidParameter, InvalidBracket, CoreError, Refused>;
};

class OptimError : public base::error::Error<OptimKinds> {
 public:
  using Error::Error;

  static OptimError convergence_failure(std::uint64_t iterations) {
    return OptimError(ConvergenceFailure{iterations});
  }
  // `context`, `name` and `reason` must be texts of static lifetime: the raising
  // code passes fixed texts, never text assembled at run time.
  static OptimError non_finite(std::string_view context) { return OptimError(NonFinite{context}); }
  static OptimError invalid_parameter(std::string_view name, std::string_view reason) {
    return OptimError(InvalidParameter{name, reason});
  }
  static OptimError invalid_bracket() { return OptimError(InvalidBracket{}); }
  static OptimError core(const voveve_zida::error::CoreError& e) { return OptimError(e); }
  // The whole text, worded at the throw site.
  static OptimError refused(std::string message) { return OptimError(Refused{std::move(message)}); }
};

}  // namespace ondrel_optim::error

namespace ondrel_optim {
using error::OptimError;
}  // namespace ondrel_optim
