/*
 * Renders the image library's own error payloads as text. Each kind pairs display, which streams a
 * sentence, with debug, which builds a named structure from its fields; io_os fills the I/O kind
 * from a system error number.
 */
#include "virozi_dedor/error.hpp"

#include "base/debug_text.hpp"
#include "base/os_error.hpp"

namespace virozi_dedor::error {

using base::debug_text::Fields;

void ImageKinds::InvalidDimensions::display(Text& t) const { t << "invalid dimensions: " << width << 'x' << height; }
std::string ImageKinds::InvalidDimensions::debug() const {
  return Fields("InvalidDimensions").number("width", width).number("height", height).str();
}

void ImageKinds::UnsupportedFormat::display(Text& t) const { t << "unsupported image format: " << format; }
std::string ImageKinds::UnsupportedFormat::debug() const {
  return Fields("UnsupportedFormat").quoted("format", format).str();
}

void ImageKinds::UnsupportedChannels::display(Text& t) const { t << "unsupported channel count: " << channels; }
std::string ImageKinds::UnsupportedChannels::debug() const {
  return Fields("UnsupportedChannels").number("channels", channels).str();
}

void ImageKinds::InvalidKernel::display(Text& t) const { t << "invalid kernel: " << reason; }
std::string ImageKinds::InvalidKernel::debug() const { return Fields("InvalidKernel").quoted("reason", reason).str(); }

// The number is not added here, because the text from io_os already carries it.
void ImageKinds::IoError::display(Text& t) const { t << "I/O error: " << message; }
// The wrapped I/O error's own structure: the system's error number when there
// is one, else its message.
std::string ImageKinds::IoError::debug() const {
  // An error made by io holds 0 and renders as Custom; io_os(2) renders as Os with code 2.
  return base::debug_text::wrapped(
      "IoError", os_error != 0 ? Fields("Os").signed_number("code", os_error).quoted("message", message).str()
                               : Fields("Custom").quoted("message", message).str());
}

// errnum is stored beside its text because debug picks its form from the number.
ImageError ImageError::io_os(int errnum) { return ImageError(IoError{base::os_error_text(errnum), errnum}); }

}  // namespace virozi_dedor::error
