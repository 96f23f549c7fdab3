#pragma once
// The one error type of the plotting library.
#include <cstdint>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "voveve_zida/error/error.hpp"

namespace varodo_duz::error {

struct VizKinds {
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

  using EmptyInput = base::error::Fixed<"EmptyInput", "input data is empty">;
  using DimensionMismatch = base::error::Mismatch<"DimensionMismatch", "dimension mismatch">;
  using InvalidParameter = base::error::InvalidParameter;
  using RenderError = base::error::Message<"RenderError", "render error: ">;
  // The message is the operating system's text of the failure, for example
  // "No such file or directory (os error 2)".
  using IoError = base::error::Message<"IoError", "I/O error: ">;
  using NoFrames = base::error::Fixed<"NoFrames", "animation has no frames">;
  using LatexError = base::error::Message<"LatexError", "LaTeX parse error: ">;
  using CoreError = base::error::Wrapped<voveve_zida::error::CoreError, "CoreError", "core error: ">;
  using Payload = std::variant<EmptyInput, DimensionMismatch, InvalidParameter, RenderError, IoError, NoFrames,
                               LatexError, CoreError>;
};

class VizError : public base::error::Error<VizKinds> {
 public:
  using Error::Error;

  static VizError empty_input() { return VizError(EmptyInput{}); }
  static VizError dimension_mismatch(std::uint64_t expected, std::uint64_t got) {
    return VizError(DimensionMismatch{expected, got});
  }
  // `name` and `reason` are fixed texts of the library (string literals).
  static VizError invalid_parameter(const char* name, const char* reason) {
    return VizError(InvalidParameter{name, reason});
  }
  static VizError render(std::string message) { return VizError(RenderError{std::move(message)}); }
  static VizError io(std::string description) { return VizError(IoError{std::move(description)}); }
  static VizError no_frames() { return VizError(NoFrames{}); }
  static VizError latex(std::string message) { return VizError(LatexError{std::move(message)}); }
  static VizError core(const voveve_zida::error::CoreError& e) { return VizError(e); }
};

}  // namespace varodo_duz::error

namespace varodo_duz {
using error::VizError;
}  // namespace varodo_duz
