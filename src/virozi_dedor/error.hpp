#pragma once
// The one error type of the image library: what() is the display text that
// reaches users, debug() the structural rendering.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "voveve_zida/error/error.hpp"

namespace virozi_dedor::error {

using base::error::Text;

struct ImageKinds {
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
    Refused,
  };

  struct InvalidDimensions {
    std::uint64_t width;
    std::uint64_t height;
    void display(Text& t) const;
    std::string debug() const;
  };
  using DataLengthMismatch = base::error::Mismatch<"DataLengthMismatch", "data length mismatch">;
  struct UnsupportedFormat {
    std::string format;
    void display(Text& t) const;
    std::string debug() const;
  };
  struct UnsupportedChannels {
    std::uint64_t channels;
    void display(Text& t) const;
    std::string debug() const;
  };
  // `reason` is a fixed text of static lifetime chosen at the place of failure.
  struct InvalidKernel {
    std::string_view reason;
    void display(Text& t) const;
    std::string debug() const;
  };
  using InvalidParameter = base::error::InvalidParameter;
  struct IoError {
    std::string message;
    int os_error;  // the system's error number, or 0 for a failure not from the system
    void display(Text& t) const;
    std::string debug() const;
  };
  using CoreError = base::error::Wrapped<voveve_zida::error::CoreError, "CoreError", "core error: ">;
  using Refused = base::error::Refused;
  using Payload = std::variant<InvalidDimensions, DataLengthMismatch, UnsupportedFormat, UnsupportedChannels,
                               InvalidKernel, InvalidParameter, IoError, CoreError, Refused>;
};

class ImageError : public base::error::Error<ImageKinds> {
 public:
  using Error::Error;

  static ImageError invalid_dimensions(std::uint64_t width, std::uint64_t height) {
    return ImageError(InvalidDimensions{width, height});
  }
  static ImageError data_length_mismatch(std::uint64_t expected, std::uint64_t got) {
    return ImageError(DataLengthMismatch{expected, got});
  }
  static ImageError unsupported_format(std::string format) { return ImageError(UnsupportedFormat{std::move(format)}); }
  static ImageError unsupported_channels(std::uint64_t channels) { return ImageError(UnsupportedChannels{channels}); }
  // `reason` and `name` are fixed texts of static lifetime chosen at the place
  // of failure, never formatted.
  static ImageError invalid_kernel(std::string_view reason) { return ImageError(InvalidKernel{reason}); }
  static ImageError invalid_parameter(std::string_view name, std::string_view reason) {
    return ImageError(InvalidParameter{name, reason});
  }
  // The system's text for errno (with " (os error N)"), or a fixed message
  // such as "failed to fill whole buffer".
  static ImageError io_os(int errnum);
  static ImageError io(std::string message) { return ImageError(IoError{std::move(message), 0}); }
  static ImageError core(const voveve_zida::error::CoreError& e) { return ImageError(e); }
  // The whole text, worded at the throw site.
  static ImageError refused(std::string message) { return ImageError(Refused{std::move(message)}); }
};

}  // namespace virozi_dedor::error

namespace virozi_dedor {
using error::ImageError;
}  // namespace virozi_dedor
