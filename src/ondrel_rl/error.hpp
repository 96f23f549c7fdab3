#pragma once
// The one error type of the reinforcement-learning library: a kind and the
// message it carries; what() is the display text.
#include <cstdint>
#include <string>
#include <variant>

#include "base/error.hpp"

namespace ondrel_rl::error {

struct RlKinds {
  // Declaration order is the variant order.
  enum class Kind : std::uint8_t {
    InvalidParameter,
    EnvironmentError,
    NotTrained,
    Refused,
  };

  using InvalidParameter = base::error::Message<"InvalidParameter", "invalid parameter: ">;
  // The message is the display text of the tensor-core or network error met.
  using EnvironmentError = base::error::Message<"EnvironmentError", "environment error: ">;
  using NotTrained = base::error::Message<"NotTrained", "not trained: ">;
  using Refused = base::error::Refused;
  using Payload = std::variant<InvalidParameter, EnvironmentError, NotTrained, Refused>;
};

class RlError : public base::error::Error<RlKinds> {
 public:
  using Error::Error;

  static RlError invalid_parameter(std::string message) { return RlError(InvalidParameter{std::move(message)}); }
  static RlError environment_error(std::string message) { return RlError(EnvironmentError{std::move(message)}); }
  static RlError not_trained(std::string message) { return RlError(NotTrained{std::move(message)}); }
  // The whole text, worded at the throw site.
  static RlError refused(std::string message) { return RlError(Refused{std::move(message)}); }
};

}  // namespace ondrel_rl::error

namespace ondrel_rl {
using error::RlError;
}  // namespace ondrel_rl
