/*
 * Builds VizError values, one factory for each kind of failure. The constructor takes the kind and
 * the finished display text; the factories with details then fill in the matching fields, so a
 * handler can read them without parsing the text. The factories return the error and leave
 * throwing to the caller.
 */
#include "varodo_duz/error.hpp"

#include <utility>

namespace varodo_duz::error {

VizError::VizError(Kind k, std::string display) : kind_(k), display_(std::move(display)) {}

VizError VizError::empty_input() { return VizError(Kind::EmptyInput, "input data is empty"); }

VizError VizError::dimension_mismatch(std::uint64_t expected, std::uint64_t got) {
  VizError e(Kind::DimensionMismatch, "dimension mismatch: expected " + std::to_string(expected) +
                                          ", got " + std::to_string(got));
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

VizError VizError::invalid_parameter(const char* name, const char* reason) {
  VizError e(Kind::InvalidParameter,
             std::string("invalid parameter `") + name + "`: " + reason);
  e.name_ = name;
  e.reason_ = reason;
  return e;
}

VizError VizError::render(std::string message) {
  // The text is joined before the message is moved away on the next line; the other order would
  // leave the display text without its detail.
  VizError e(Kind::RenderError, "render error: " + message);
  e.message_ = std::move(message);
  return e;
}

VizError VizError::io(std::string description) {
  VizError e(Kind::IoError, "I/O error: " + description);
  e.message_ = std::move(description);
  return e;
}

VizError VizError::no_frames() { return VizError(Kind::NoFrames, "animation has no frames"); }

VizError VizError::latex(std::string message) {
  VizError e(Kind::LatexError, "LaTeX parse error: " + message);
  e.message_ = std::move(message);
  return e;
}

VizError VizError::core(const voveve_zida::error::CoreError& c) {
  VizError e(Kind::CoreError, std::string("core error: ") + c.what());
  // Holds its own copy of the wrapped error, so `c` may end after the call.
  e.core_ = std::make_shared<const voveve_zida::error::CoreError>(c);
  return e;
}

}  // namespace varodo_duz::error
