/*
 * Splits delimited lines into fields with a state machine that finds delimiters and closing quotes
 * by memchr and keeps its state between calls. Finished fields move from current_ into the slots
 * that record() shows. A line ending inside quotes leaves the record open, and the next feed
 * carries on with it.
 */
#include "ondrel_io/csv/internal/parser.hpp"

#include <cstring>

#include "ondrel_io/error.hpp"

namespace ondrel_io::csv {

void check_ascii_byte(std::uint8_t byte, const char* what) {
  if (byte >= 0x80) {
    static const char hex[] = "0123456789ABCDEF";
    std::string msg = std::string(what) + " must be a single ASCII character, got the byte 0x";
    msg += hex[byte >> 4];
    msg += hex[byte & 0xF];
    throw IoError::format(std::move(msg));
  }
}

RecordParser::RecordParser(std::uint8_t delimiter, std::uint8_t quote)
    : delimiter_(static_cast<char>(delimiter)), quote_(static_cast<char>(quote)) {
  check_ascii_byte(delimiter, "delimiter");
  check_ascii_byte(quote, "quote");
}

// The swap hands the slot's old string to current_, so its capacity can serve the next field.
void RecordParser::end_field() {
  if (count_ == fields_.size()) fields_.emplace_back();
  fields_[count_].swap(current_);
  current_.clear();
  ++count_;
}

bool RecordParser::feed(std::string_view line, std::string_view line_break) {
  // The finished record is dropped only here, so record() can still show it after feed returned
  // true.
  if (completed_) {
    count_ = 0;
    completed_ = false;
  }
  if (continuing_) current_.append(open_break_);
  const char* p = line.data();
  const char* end = p + line.size();
  while (p < end) {
    switch (state_) {
      case State::FieldStart:
        if (*p == quote_) {
          state_ = State::Quoted;
          ++p;
        } else if (*p == delimiter_) {
          end_field();
          ++p;
        } else {
          // p stays put: the Unquoted case reads this byte again as text.
          state_ = State::Unquoted;
        }
        break;
      case State::Unquoted: {
        // Everything up to the next delimiter, quotes included, is text.
        const void* hit = std::memchr(p, delimiter_, static_cast<std::size_t>(end - p));
        const char* stop = hit ? static_cast<const char*>(hit) : end;
        current_.append(p, stop);
        p = stop;
        if (p < end) {
          end_field();
          state_ = State::FieldStart;
          ++p;
        }
        break;
      }
      case State::Quoted: {
        const void* hit = std::memchr(p, quote_, static_cast<std::size_t>(end - p));
        const char* stop = hit ? static_cast<const char*>(hit) : end;
        current_.append(p, stop);
        p = stop;
        if (p < end) {
          state_ = State::QuoteInQuoted;
          ++p;
        }
        break;
      }
      case State::QuoteInQuoted:
        if (*p == quote_) {
          // A doubled quote stands for one: "a""b" gives a"b.
          current_.push_back(quote_);
          state_ = State::Quoted;
          ++p;
        } else if (*p == delimiter_) {
          end_field();
          state_ = State::FieldStart;
          ++p;
        } else {
          // Text after a closing quote joins the field.
          state_ = State::Unquoted;
        }
        break;
    }
  }
  // A closing quote as the line's last byte leaves QuoteInQuoted, not Quoted, so that record
  // completes.
  if (state_ == State::Quoted) {
    continuing_ = true;
    open_break_.assign(line_break);
    return false;
  }
  continuing_ = false;
  // No delimiter follows the last field, so it ends here: a line "a," gives "a" and an empty
  // field, and an empty line outside quotes gives one empty field.
  end_field();
  state_ = State::FieldStart;
  completed_ = true;
  return true;
}

std::optional<std::vector<std::string>> RecordParser::feed_line(std::string_view line, std::string_view line_break) {
  if (!feed(line, line_break)) return std::nullopt;
  auto r = record();
  return std::vector<std::string>(r.begin(), r.end());
}

}  // namespace ondrel_io::csv
