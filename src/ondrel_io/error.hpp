#pragma once
// The one error type of the file readers and writers.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "ondrel_frame/error.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_io::error {

struct IoKinds {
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

  // A failed open, read, write or create, or an I/O failure that does not
  // come from the operating system.
  struct Io {
    void display(base::error::Text& t) const { t << "I/O error: " << message; }
    std::string message;
    std::optional<int> os_error;  // the operating system's error number, when it has one
  };
  using Json = base::error::Message<"Json", "JSON error: ">;
  using EmptyInput = base::error::Fixed<"EmptyInput", "empty input: no data to read">;
  using InvalidHeader = base::error::Message<"InvalidHeader", "invalid header: ">;
  using FrameError = base::error::Wrapped<ondrel_frame::FrameError, "FrameError", "frame error: ">;
  using CoreError = base::error::Wrapped<voveve_zida::error::CoreError, "CoreError", "core error: ">;
  using Sql = base::error::Message<"Sql", "SQL error: ">;
  using ArrowParquet = base::error::Message<"ArrowParquet", "Arrow/Parquet error: ">;
  using Format = base::error::Message<"Format", "format error: ">;
  using Payload = std::variant<Io, Json, EmptyInput, InvalidHeader, FrameError, CoreError, Sql, ArrowParquet, Format>;
};

class IoError : public base::error::Error<IoKinds> {
 public:
  using Error::Error;

  // A failed open, read, write or create: the system's description of `errnum`
  // followed by " (os error N)".
  static IoError os(int errnum);
  // An I/O failure that does not come from the operating system, carrying a
  // fixed description ("stream did not contain valid UTF-8").
  static IoError io_other(std::string description) { return IoError(Io{std::move(description), std::nullopt}); }
  static IoError json(std::string message) { return IoError(Json{std::move(message)}); }
  static IoError empty_input() { return IoError(EmptyInput{}); }
  static IoError invalid_header(std::string message) { return IoError(InvalidHeader{std::move(message)}); }
  static IoError frame(const ondrel_frame::FrameError& e) { return IoError(e); }
  static IoError core(const voveve_zida::error::CoreError& e) { return IoError(e); }
  static IoError sql(std::string message) { return IoError(Sql{std::move(message)}); }
  static IoError arrow_parquet(std::string message) { return IoError(ArrowParquet{std::move(message)}); }
  static IoError format(std::string message) { return IoError(Format{std::move(message)}); }
};

}  // namespace ondrel_io::error

namespace ondrel_io {
using error::IoError;
}  // namespace ondrel_io
