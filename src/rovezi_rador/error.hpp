#pragma once
// The one error type of the statistics library. what() is the display text
// that reaches users; debug() is the structural rendering.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "voveve_zida/error/error.hpp"

namespace rovezi_rador::error {

struct StatsKinds {
  // Declaration order is the variant order.
  enum class Kind : std::uint8_t {
    EmptyInput,
    InsufficientData,
    LengthMismatch,
    InvalidParameter,
    ConvergenceFailure,
    SingularMatrix,
    CoreError,
    Refused,
  };

  using EmptyInput = base::error::Fixed<"EmptyInput", "input is empty">;
  // At least `need` values are required, `got` were given.
  struct InsufficientData {
    std::size_t need;
    std::size_t got;
    void display(base::error::Text& t) const;
    std::string debug() const;
  };
  // `expected` is the length of the first input, `got` of the second.
  using LengthMismatch = base::error::Mismatch<"LengthMismatch", "length mismatch">;
  using InvalidParameter = base::error::InvalidParameter;
  using ConvergenceFailure = base::error::ConvergenceFailure<"convergence failure after ">;
  using SingularMatrix = base::error::Fixed<"SingularMatrix", "singular matrix">;
  using CoreError = base::error::Wrapped<voveve_zida::CoreError, "CoreError", "core error: ">;
  using Refused = base::error::Refused;
  using Payload = std::variant<EmptyInput, InsufficientData, LengthMismatch, InvalidParameter, ConvergenceFailure,
                               SingularMatrix, CoreError, Refused>;
};

class StatsError : public base::error::Error<StatsKinds> {
 public:
  using Error::Error;

  static StatsError empty_input() { return StatsError(EmptyInput{}); }
  static StatsError insufficient_data(std::size_t need, std::size_t got) {
    return StatsError(InsufficientData{need, got});
  }
  static StatsError length_mismatch(std::size_t expected, std::size_t got) {
    return StatsError(LengthMismatch{expected, got});
  }
  // `name` and `reason` must be texts of static lifetime (string literals):
  // every parameter error of the library is built from fixed texts.
  static StatsError invalid_parameter(std::string_view name, std::string_view reason) {
    return StatsError(InvalidParameter{name, reason});
  }
  // `iterations` is the limit the iteration stopped at.
  static StatsError convergence_failure(std::size_t iterations) {
    return StatsError(ConvergenceFailure{iterations});
  }
  static StatsError singular_matrix() { return StatsError(SingularMatrix{}); }
  static StatsError core(const voveve_zida::CoreError& e) { return StatsError(e); }
  // The whole text, worded at the throw site.
  // Refused as `unknown <what>: "<given>"; expected "a", "b", or "c"`, the
  // name escaped as in base/escape.hpp.
  static StatsError unknown_name(std::string_view what, std::string_view given,
                                 std::initializer_list<std::string_view> names);
  static StatsError refused(std::string message) { return StatsError(Refused{std::move(message)}); }
};

}  // namespace rovezi_rador::error

namespace rovezi_rador {
using error::StatsError;
}  // namespace rovezi_rador
