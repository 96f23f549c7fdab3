#pragma once
// Splitting lines of delimited text into records of fields.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel_io::csv {

// Delimiters, quotes and comment bytes must be ASCII: a byte from 128 to 255
// is half of a UTF-8 sequence and cannot stand for one character of the
// text. Throws IoError::Format naming `what` ("delimiter", "quote", ...).
void check_ascii_byte(std::uint8_t byte, const char* what);

// The state of the record splitter across lines: a quoted field may hold line
// breaks, so a record can continue on the next line.
class RecordParser {
 public:
  enum class State : std::uint8_t { FieldStart, Unquoted, Quoted, QuoteInQuoted };

  // Throws IoError::Format when the delimiter or the quote is not ASCII.
  RecordParser(std::uint8_t delimiter, std::uint8_t quote);

  // Feeds one line (without its line break; `line_break` is the break that
  // ended it, which a quoted field continuing past it keeps). Returns the
  // completed record, or nothing when the line ended inside a quoted field.
  std::optional<std::vector<std::string>> feed_line(std::string_view line, std::string_view line_break = "\n");

  // The same, without copying the record out: true when a record is complete,
  // which `record()` then shows until the next call.
  bool feed(std::string_view line, std::string_view line_break = "\n");
  std::span<const std::string> record() const noexcept { return {fields_.data(), count_}; }

  // True when the last line ended inside a quoted field.
  bool continuing() const noexcept { return continuing_; }

  State state() const noexcept { return state_; }

 private:
  void end_field();

  // Field slots are reused from record to record so that their storage is
  // allocated once; `count_` of them belong to the current record.
  std::vector<std::string> fields_;
  std::size_t count_ = 0;
  std::string current_;
  // The break that ended the last line, while a quoted field continues past it.
  std::string open_break_;
  bool continuing_ = false;
  bool completed_ = false;
  State state_ = State::FieldStart;
  char delimiter_;
  char quote_;
};

}  // namespace ondrel_io::csv
