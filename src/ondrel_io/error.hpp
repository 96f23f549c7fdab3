#pragma once
// The one error type of the file readers and writers.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "ondrel_frame/error.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_io::error {

class IoError : public std::exception {
 public:
  // Declaration order is the variant order of the contract.
  enum class Kind : std::uint8_t {
    IoError,
    Json,
    EmptyInput,
    InvalidHeader,
    FrameError,
    CoreError,
    Sql,
    ArrowParquet,
    Format,
  };

  // A failed open, read, write or create: the system's description of `errnum`
  // followed by " (os error N)".
  static IoError os(int errnum);
  // An I/O failure that does not come from the operating system, carrying a
  // fixed description ("stream did not contain valid UTF-8").
  static IoError io_other(std::string description);
  static IoError json(std::string message);
  static IoError empty_input();
  static IoError invalid_header(std::string message);
  static IoError frame(const ondrel_frame::FrameError& e);
  static IoError core(const voveve_zida::error::CoreError& e);
  static IoError sql(std::string message);
  static IoError arrow_parquet(std::string message);
  static IoError format(std::string message);

  Kind kind() const noexcept { return kind_; }
  // The display text.
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }

  // The payload text: the I/O description, or the message of Json,
  // InvalidHeader, Sql, ArrowParquet and Format; empty for the others.
  const std::string& message() const noexcept { return message_; }
  // The operating system's error number of an IoError that has one.
  std::optional<int> os_error() const noexcept { return os_error_; }
  // FrameError: the wrapped error (null for every other variant).
  const ondrel_frame::FrameError* frame_error() const noexcept { return frame_.get(); }
  // CoreError: the wrapped error (null for every other variant).
  const voveve_zida::error::CoreError* core_error() const noexcept { return core_.get(); }

 private:
  IoError(Kind k, std::string message);

  Kind kind_;
  std::string message_;
  std::optional<int> os_error_;
  // Shared only so that the exception stays cheaply copyable; never mutated.
  std::shared_ptr<const ondrel_frame::FrameError> frame_;
  std::shared_ptr<const voveve_zida::error::CoreError> core_;
  std::string display_;
};

}  // namespace ondrel_io::error

namespace ondrel_io {
using error::IoError;
}  // namespace ondrel_io
