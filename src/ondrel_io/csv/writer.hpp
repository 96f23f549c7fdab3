#pragma once
// Writing tables as delimited text.
#include <cstdint>
#include <optional>
#include <string>

#include "ondrel_frame/dataframe/dataframe.hpp"

namespace ondrel_io::csv {

// The numeric values are part of the contract (0 to 2); never reorder.
enum class QuotePolicy : std::uint8_t {
  AsNeeded = 0,  // fields holding the delimiter, the quote or a line break, and a record's only field when empty
  Always = 1,
  Never = 2,
};

// The options of one write; every field has its default. Every cell is
// written as the text its column displays for it, a null cell as
// `null_value`; lines end with a single line feed.
struct CsvWriterBuilder {
  bool write_header = true;
  QuotePolicy quote_policy = QuotePolicy::AsNeeded;
  std::uint8_t delimiter = ',';
  std::uint8_t quote = '"';
  std::string null_value;

  // Throws IoError::Format when the delimiter or the quote is not ASCII. The
  // write operations check this first; a caller that creates the file itself
  // calls it before doing so, so that a refused option never truncates a file.
  void validate() const;

  // Creates or truncates the file at `path` (after checking the options) and
  // writes the table through an 8 KiB buffer. Throws IoError.
  void write_path(const std::string& path, const ondrel_frame::dataframe::DataFrame& df) const;

  // Writes the same bytes to `fd`, a file opened for writing by the caller
  // (`replaced`: the open truncated a file that was there). The descriptor is
  // owned by the call and closed when it ends, on success and on failure.
  // Throws IoError.
  void write(int fd, const ondrel_frame::dataframe::DataFrame& df, bool replaced = false) const;
};

// The options a caller names, each absent when not given.
struct CsvWriteOptions {
  std::optional<std::string> delimiter;  // its first byte; ',' when absent or empty
  std::optional<bool> write_header;      // true when absent

  bool any_given() const noexcept { return delimiter || write_header; }
  CsvWriterBuilder builder() const;
};

}  // namespace ondrel_io::csv
