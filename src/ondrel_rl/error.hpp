#pragma once
// The one error type of the reinforcement-learning library: a kind and the
// message it carries; what() is the display text.
#include <cstdint>
#include <exception>
#include <string>

namespace ondrel_rl::error {

class RlError : public std::exception {
 public:
  // Declaration order is the variant order.
  enum class Kind : std::uint8_t {
    InvalidParameter,
    EnvironmentError,
    NotTrained,
  };

  static RlError invalid_parameter(std::string message);
  // `message` is the display text of the tensor-core or network error met.
  static RlError environment_error(std::string message);
  static RlError not_trained(std::string message);

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // "invalid parameter: {}", "environment error: {}" or "not trained: {}".
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }

 private:
  RlError(Kind k, std::string message);

  Kind kind_;
  std::string message_;
  std::string display_;
};

}  // namespace ondrel_rl::error

namespace ondrel_rl {
using error::RlError;
}  // namespace ondrel_rl
