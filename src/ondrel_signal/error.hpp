#pragma once
// The one error type of the signal library. It has no display text of its
// own: what() is its structural rendering, the only text form it has.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_signal::error {

struct SignalKinds {
  static constexpr bool display_is_debug = true;
  // Declaration order is the variant order.
  enum class Kind : std::uint8_t {
    CoreError,
    InvalidParameter,
    EmptyInput,
    DimensionMismatch,
  };

  using CoreError = base::error::Wrapped<voveve_zida::error::CoreError, "CoreError", "">;
  using InvalidParameter = base::error::InvalidParameter;
  using EmptyInput = base::error::Fixed<"EmptyInput">;
  using DimensionMismatch = base::error::Mismatch<"DimensionMismatch", "">;
  using Payload = std::variant<CoreError, InvalidParameter, EmptyInput, DimensionMismatch>;
};

class SignalError : public base::error::Error<SignalKinds> {
 public:
  using Error::Error;

  static SignalError core(const voveve_zida::error::CoreError& e) { return SignalError(e); }
  // `name` and `reason` must be texts of static lifetime: they are fixed
  // strings chosen at the place of failure, never formatted.
  static SignalError invalid_parameter(std::string_view name, std::string_view reason) {
    return SignalError(InvalidParameter{name, reason});
  }
  static SignalError empty_input() { return SignalError(EmptyInput{}); }
  static SignalError dimension_mismatch(std::size_t expected, std::size_t got) {
    return SignalError(DimensionMismatch{expected, got});
  }
};

}  // namespace ondrel_signal::error

namespace ondrel_signal {
using error::SignalError;
}  // namespace ondrel_signal
