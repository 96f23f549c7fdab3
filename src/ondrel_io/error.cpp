#include "ondrel_io/error.hpp"

#include <utility>

#include "base/os_error.hpp"

namespace ondrel_io::error {

namespace {

const char* prefix_of(IoError::Kind k) {
  switch (k) {
    case IoError::Kind::IoError: return "I/O error: ";
    case IoError::Kind::Json: return "JSON error: ";
    case IoError::Kind::EmptyInput: return "empty input: no data to read";
    case IoError::Kind::InvalidHeader: return "invalid header: ";
    case IoError::Kind::FrameError: return "frame error: ";
    case IoError::Kind::CoreError: return "core error: ";
    case IoError::Kind::Sql: return "SQL error: ";
    case IoError::Kind::ArrowParquet: return "Arrow/Parquet error: ";
    case IoError::Kind::Format: return "format error: ";
  }
  return "";
}

}  // namespace

IoError::IoError(Kind k, std::string message)
    : kind_(k), message_(std::move(message)), display_(std::string(prefix_of(k)) + message_) {}

IoError IoError::os(int errnum) {
  IoError e(Kind::IoError, base::os_error_text(errnum));
  e.os_error_ = errnum;
  return e;
}

IoError IoError::io_other(std::string description) { return IoError(Kind::IoError, std::move(description)); }
IoError IoError::json(std::string message) { return IoError(Kind::Json, std::move(message)); }
IoError IoError::empty_input() { return IoError(Kind::EmptyInput, {}); }
IoError IoError::invalid_header(std::string message) { return IoError(Kind::InvalidHeader, std::move(message)); }

IoError IoError::frame(const ondrel_frame::FrameError& e) {
  IoError r(Kind::FrameError, {});
  r.frame_ = std::make_shared<const ondrel_frame::FrameError>(e);
  r.display_ += e.what();
  return r;
}

IoError IoError::core(const voveve_zida::error::CoreError& e) {
  IoError r(Kind::CoreError, {});
  r.core_ = std::make_shared<const voveve_zida::error::CoreError>(e);
  r.display_ += e.what();
  return r;
}

IoError IoError::sql(std::string message) { return IoError(Kind::Sql, std::move(message)); }
IoError IoError::arrow_parquet(std::string message) { return IoError(Kind::ArrowParquet, std::move(message)); }
IoError IoError::format(std::string message) { return IoError(Kind::Format, std::move(message)); }

}  // namespace ondrel_io::error
