#pragma once
// The one error type of the image library: what() is the display text that
// reaches users, debug() the structural rendering.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "voveve_zida/error/error.hpp"

namespace virozi_dedor::error {

class ImageError : public std::exception {
 public:
  // Declaration order is the variant order.
  enum class Kind : std::uint8_t {
    InvalidDimensions,
    DataLengthMismatch,
    UnsupportedFormat,
    UnsupportedChannels,
    InvalidKernel,
    InvalidParameter,
    IoError,
    CoreError,
  };

  static ImageError invalid_dimensions(std::uint64_t width, std::uint64_t height);
  static ImageError data_length_mismatch(std::uint64_t expected, std::uint64_t got);
  static ImageError unsupported_format(std::string format);
  static ImageError unsupported_channels(std::uint64_t channels);
  // `reason` and `name` are fixed texts of static lifetime chosen at the place
  // of failure, never formatted.
  static ImageError invalid_kernel(std::string_view reason);
  static ImageError invalid_parameter(std::string_view name, std::string_view reason);
  // The system's text for errno (with " (os error N)"), or a fixed message
  // such as "failed to fill whole buffer".
  static ImageError io_os(int errnum);
  static ImageError io(std::string message);
  static ImageError core(const voveve_zida::error::CoreError& e);

  Kind kind() const noexcept { return kind_; }
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& debug() const noexcept { return debug_; }

 private:
  explicit ImageError(Kind k) : kind_(k) {}
  void finish();

  Kind kind_;
  std::uint64_t a_ = 0, b_ = 0;   // width/height, expected/got, channels
  std::string text_;              // format text or I/O message
  std::string_view name_, reason_;
  int os_error_ = 0;              // IoError from the system: its errno, else 0
  std::shared_ptr<const voveve_zida::error::CoreError> core_;
  std::string display_, debug_;
};

// Runs f, passing a core error it throws on inside the CoreError variant.
template <class F>
decltype(auto) core_call(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const voveve_zida::error::CoreError& e) {
    throw ImageError::core(e);
  }
}

}  // namespace virozi_dedor::error

namespace virozi_dedor {
using error::ImageError;
}  // namespace virozi_dedor
