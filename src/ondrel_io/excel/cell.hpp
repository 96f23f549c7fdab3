#pragma once
// The typed cells of a worksheet and the used range that holds them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel_io::excel {

namespace internal {
class RangeBuilder;
}

enum class CellKind : std::uint8_t {
  Empty,
  Int,
  Float,
  String,
  Bool,
  DateTime,     // the serial day number
  DateTimeIso,  // ISO 8601 date-time text
  DurationIso,  // ISO 8601 duration text
  Error,
};

// The error values a formula cell can hold.
enum class CellError : std::uint8_t { Div0, NA, Name, Null, Num, Ref, Value, GettingData };

// The kind of an error literal as a workbook stores it ("#DIV/0!", "#N/A",
// ...); false for any other text.
bool parse_error_literal(std::string_view text, CellError& out) noexcept;

// One cell. Texts are views into the range that holds the cell and live as
// long as it does.
class Cell {
 public:
  Cell() noexcept : kind_(CellKind::Empty), error_(CellError::Div0), len_(0), i_(0) {}
  static Cell integer(std::int64_t v) noexcept;
  static Cell number(double v) noexcept;
  static Cell date_time(double serial) noexcept;
  static Cell boolean(bool v) noexcept;
  static Cell error(CellError e) noexcept;
  // String, DateTimeIso or DurationIso over `text`, which must outlive the cell.
  static Cell text(CellKind kind, std::string_view text) noexcept;

  CellKind kind() const noexcept { return kind_; }
  std::int64_t as_int() const noexcept { return i_; }
  double as_float() const noexcept { return f_; }
  bool as_bool() const noexcept { return i_ != 0; }
  CellError as_error() const noexcept { return error_; }
  std::string_view as_text() const noexcept { return {text_, len_}; }

 private:
  friend class internal::RangeBuilder;
  CellKind kind_;
  CellError error_;
  std::uint32_t len_;
  union {
    std::int64_t i_;
    double f_;
    const char* text_;
  };
};
static_assert(sizeof(Cell) == 16);

// The text of a cell: integers in decimal, floats and serial days as their
// shortest positional digits ("3", "0.5", "45292.25", "NaN", "inf"), texts
// unchanged, "true"/"false", and "#ERR:{kind}" for errors.
std::string cell_to_string(const Cell& cell);
void append_cell_text(std::string& out, const Cell& cell);

// The used range of a worksheet: the rectangle from the first used row and
// column to the last, row by row, every row of the same width. It owns the
// texts its cells view, so it moves but never copies.
class Range {
 public:
  Range() = default;
  Range(const Range&) = delete;
  Range& operator=(const Range&) = delete;
  Range(Range&&) noexcept = default;
  Range& operator=(Range&&) noexcept = default;

  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }
  bool empty() const noexcept { return rows_ == 0; }
  const Cell& at(std::size_t row, std::size_t col) const noexcept { return cells_[row * cols_ + col]; }
  // The bytes of the texts its cells view.
  std::size_t text_bytes() const noexcept { return text_bytes_.size(); }

 private:
  friend class internal::RangeBuilder;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::vector<Cell> cells_;
  // A vector, not a string: its bytes stay where they are when the range moves.
  std::vector<char> text_bytes_;
};

}  // namespace ondrel_io::excel
