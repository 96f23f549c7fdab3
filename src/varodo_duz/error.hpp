#pragma once
// The one error type of the plotting library.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "voveve_zida/error/error.hpp"

namespace varodo_duz::error {

class VizError : public std::exception {
 public:
  // Declaration order is the variant order.
  enum class Kind : std::uint8_t {
    EmptyInput,
    DimensionMismatch,
    InvalidParameter,
    RenderError,
    IoError,
    NoFrames,
    LatexError,
    CoreError,
  };

  static VizError empty_input();
  static VizError dimension_mismatch(std::uint64_t expected, std::uint64_t got);
  // `name` and `reason` are fixed texts of the library (string literals).
  static VizError invalid_parameter(const char* name, const char* reason);
  static VizError render(std::string message);
  // `description` is the operating system's text of the failure, for example
  // "No such file or directory (os error 2)".
  static VizError io(std::string description);
  static VizError no_frames();
  static VizError latex(std::string message);
  static VizError core(const voveve_zida::error::CoreError& e);

  Kind kind() const noexcept { return kind_; }
  // The display text.
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }

  // DimensionMismatch: the two counts (0 for every other variant).
  std::uint64_t expected() const noexcept { return expected_; }
  std::uint64_t got() const noexcept { return got_; }
  // InvalidParameter: the parameter's name and the reason (empty otherwise).
  const char* name() const noexcept { return name_; }
  const char* reason() const noexcept { return reason_; }
  // The text of RenderError, IoError and LatexError (empty otherwise).
  const std::string& message() const noexcept { return message_; }
  // CoreError: the wrapped error (null for every other variant).
  const voveve_zida::error::CoreError* core_error() const noexcept { return core_.get(); }

 private:
  VizError(Kind k, std::string display);

  Kind kind_;
  std::uint64_t expected_ = 0;
  std::uint64_t got_ = 0;
  const char* name_ = "";
  const char* reason_ = "";
  std::string message_;
  // Shared only so that the exception stays cheaply copyable; never mutated.
  std::shared_ptr<const voveve_zida::error::CoreError> core_;
  std::string display_;
};

}  // namespace varodo_duz::error

namespace varodo_duz {
using error::VizError;
}  // namespace varodo_duz
