#pragma once
// What the file readers share: the null and boolean words, the strict number
// syntaxes, and the inference that turns columns of text cells into typed
// columns.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ondrel_frame/series/series.hpp"
#include "ondrel_frame/series/string.hpp"

namespace ondrel_io::common {

// The kind of column a text column becomes. Declaration order is the
// contract's order.
enum class ColumnType : std::uint8_t {
  Int,    // Series<i64>
  Float,  // Series<f64>
  Bool,   // Series<u8> holding 0 and 1
  Str,    // StringSeries
};

// The first byte of an option's text; the fallback for an absent or empty one.
std::uint8_t first_byte_or(const std::optional<std::string>& text, std::uint8_t fallback) noexcept;

// One of the 14 boolean words ("1", "yes", "True", ..., "0", "no", "FALSE").
std::optional<bool> try_parse_bool(std::string_view text) noexcept;
// One of the 14 null words: the empty text, "-", ".", "NA", "na", "N/A", "n/a",
// "NaN", "nan", "null", "NULL", "Null", "None", "none". Byte for byte.
bool is_null_sentinel(std::string_view text) noexcept;

// An optional sign and one or more ASCII digits, in the range of i64; nothing
// else (no blanks, no separators, no fraction, no saturation).
std::optional<std::int64_t> parse_int(std::string_view text) noexcept;
// The decimal floating-point syntax: optional sign, digits with an optional
// point and fraction (at least one digit), optional exponent; or "inf",
// "infinity", "nan" in any letter case. Out-of-range magnitudes become an
// infinity or a zero; otherwise the correctly rounded double.
std::optional<double> parse_float(std::string_view text) noexcept;

// The same two syntaxes, storing the value in `out` and returning whether the
// text is one (the form the readers' inner loops use).
bool parse_int_into(std::string_view text, std::int64_t& out) noexcept;
bool parse_float_into(std::string_view text, double& out) noexcept;

// Int before Float before Bool before Str, decided by the cells that are not
// null words; Str when there are none.
ColumnType infer_column_type(const std::vector<std::string_view>& cells) noexcept;

// One typed column from text cells: a null word, or a cell that does not parse
// under `type`, becomes a null. The column has a null mask only when at least
// one cell is null.
std::unique_ptr<ondrel_frame::series::AnySeries> build_series_from_strings(
    std::string_view name, const std::vector<std::string>& cells, ColumnType type);

// Removes leading and trailing characters with the Unicode White_Space
// property. `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text) noexcept;

// Builds one column cell by cell, as a reader produces them, without keeping
// the cells' text once the column's type is known: the cells of the inference
// window are held as text until the window is full (or the column ends), then
// the type is decided and every later cell is converted as it arrives.
class ColumnBuilder {
 public:
  // `forced` fixes the type and skips the inference; otherwise the type is
  // inferred from the first `infer_rows` cells.
  ColumnBuilder(std::string name, std::optional<ColumnType> forced, std::size_t infer_rows);

  void push(std::string_view cell) {
    if (decided_) {
      convert(cell);
    } else {
      push_window(cell);
    }
  }
  // `n` empty cells (which are null words).
  void push_empty(std::size_t n);
  std::size_t size() const noexcept { return size_; }
  // Whether the cells' text is kept (the inference window, or a text column),
  // rather than only a value of fixed size per cell.
  bool holds_text() const noexcept { return !decided_ || type_ == ColumnType::Str; }
  // Room for `rows` cells in total (a hint: pushing more still works); a text
  // column sizes its byte buffer from the cells seen so far. Before the type
  // is known the hint is kept for the moment it is.
  void reserve(std::size_t rows);
  const std::string& name() const noexcept { return name_; }

  // The column; the builder is left empty.
  std::unique_ptr<ondrel_frame::series::AnySeries> finish();

 private:
  void decide();
  void push_window(std::string_view cell);
  void convert(std::string_view cell);
  void mark_null();

  std::string name_;
  std::size_t infer_rows_;
  std::size_t size_ = 0;
  bool decided_ = false;
  ColumnType type_ = ColumnType::Str;

  // The inference window: cell texts end to end, and where each one ends.
  std::string window_text_;
  std::vector<std::size_t> window_ends_;

  std::vector<std::int64_t> ints_;
  std::vector<double> floats_;
  std::vector<std::uint8_t> bools_;
  ondrel_frame::series::StringData strs_;
  // Allocated at the first null; until then every converted cell is valid.
  ondrel_frame::series::Mask nulls_;
  bool any_null_ = false;
  std::size_t reserve_rows_ = 0;
};

}  // namespace ondrel_io::common
