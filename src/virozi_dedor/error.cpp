#include "virozi_dedor/error.hpp"

#include "base/debug_text.hpp"
#include "base/os_error.hpp"

namespace virozi_dedor::error {

ImageError ImageError::invalid_dimensions(std::uint64_t width, std::uint64_t height) {
  ImageError e(Kind::InvalidDimensions);
  e.a_ = width;
  e.b_ = height;
  e.finish();
  return e;
}

ImageError ImageError::data_length_mismatch(std::uint64_t expected, std::uint64_t got) {
  ImageError e(Kind::DataLengthMismatch);
  e.a_ = expected;
  e.b_ = got;
  e.finish();
  return e;
}

ImageError ImageError::unsupported_format(std::string format) {
  ImageError e(Kind::UnsupportedFormat);
  e.text_ = std::move(format);
  e.finish();
  return e;
}

ImageError ImageError::unsupported_channels(std::uint64_t channels) {
  ImageError e(Kind::UnsupportedChannels);
  e.a_ = channels;
  e.finish();
  return e;
}

ImageError ImageError::invalid_kernel(std::string_view reason) {
  ImageError e(Kind::InvalidKernel);
  e.reason_ = reason;
  e.finish();
  return e;
}

ImageError ImageError::invalid_parameter(std::string_view name, std::string_view reason) {
  ImageError e(Kind::InvalidParameter);
  e.name_ = name;
  e.reason_ = reason;
  e.finish();
  return e;
}

ImageError ImageError::io_os(int errnum) {
  ImageError e(Kind::IoError);
  e.text_ = base::os_error_text(errnum);
  e.os_error_ = errnum;
  e.finish();
  return e;
}

ImageError ImageError::io(std::string message) {
  ImageError e(Kind::IoError);
  e.text_ = std::move(message);
  e.finish();
  return e;
}

ImageError ImageError::core(const voveve_zida::error::CoreError& c) {
  ImageError e(Kind::CoreError);
  e.core_ = std::make_shared<const voveve_zida::error::CoreError>(c);
  e.finish();
  return e;
}

void ImageError::finish() {
  using base::debug_text::Fields;
  using base::debug_text::wrapped;
  const auto num = [](std::uint64_t v) { return std::to_string(v); };
  switch (kind_) {
    case Kind::InvalidDimensions:
      display_ = "invalid dimensions: " + num(a_) + "x" + num(b_);
      debug_ = Fields("InvalidDimensions").number("width", a_).number("height", b_).str();
      break;
    case Kind::DataLengthMismatch:
      display_ = "data length mismatch: expected " + num(a_) + ", got " + num(b_);
      debug_ = Fields("DataLengthMismatch").number("expected", a_).number("got", b_).str();
      break;
    case Kind::UnsupportedFormat:
      display_ = "unsupported image format: " + text_;
      debug_ = Fields("UnsupportedFormat").quoted("format", text_).str();
      break;
    case Kind::UnsupportedChannels:
      display_ = "unsupported channel count: " + num(a_);
      debug_ = Fields("UnsupportedChannels").number("channels", a_).str();
      break;
    case Kind::InvalidKernel:
      display_ = "invalid kernel: " + std::string(reason_);
      debug_ = Fields("InvalidKernel").quoted("reason", reason_).str();
      break;
    case Kind::InvalidParameter:
      display_ = "invalid parameter `" + std::string(name_) + "`: " + std::string(reason_);
      debug_ = Fields("InvalidParameter").quoted("name", name_).quoted("reason", reason_).str();
      break;
    case Kind::IoError:
      display_ = "I/O error: " + text_;
      // The wrapped I/O error's own structure: the system's error number
      // when there is one, else its message.
      debug_ = wrapped("IoError", os_error_ != 0
                                      ? Fields("Os").signed_number("code", os_error_).quoted("message", text_).str()
                                      : Fields("Custom").quoted("message", text_).str());
      break;
    case Kind::CoreError:
      display_ = std::string("core error: ") + core_->what();
      debug_ = wrapped("CoreError", core_->debug());
      break;
  }
}

}  // namespace virozi_dedor::error
