/*
 * Turns query values that arrive one by one, each with its own storage class, into typed table
 * columns. A ResultColumn first keeps the raw values, because a column's type can depend on a
 * value in its last row. Its conversion then picks one kind and replays the rows into a
 * ColumnData, which gives up its vectors to a series, and the series are joined into a table.
 * Frame errors in the last two steps are rethrown as IoError.
 */
#include "ondrel_io/sql/column_data.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "ondrel_frame/error.hpp"
#include "ondrel_frame/series/text.hpp"
#include "ondrel_io/error.hpp"
#include "base/fault.hpp"
#include "base/utf8.hpp"

namespace ondrel_io::sql {

using ondrel_frame::FrameError;
using ondrel_frame::series::AnySeries;
using ondrel_frame::series::Series;
using ondrel_frame::series::StringSeries;

namespace {

// Truncation toward zero, saturated to the i64 range; NaN gives 0.
std::int64_t saturating_i64(double v) noexcept {
  // 2^63 is exact as a double while the largest i64 is not, so the upper test uses >= and the
  // lower one <: -2^63 itself still fits. Casting a value outside the range would be undefined
  // behaviour.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(v)) return 0;
  if (v >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

void ColumnData::push_null() {
  // The placeholder keeps the values as long as the flags, so that row i is at index i in both.
  switch (kind_) {
    case Kind::Int: ints_.push_back(0); break;
    case Kind::Real: reals_.push_back(0.0); break;
    case Kind::Text: texts_.push_back({}); break;
  }
  nulls_.push_back(1);
  any_null_ = true;
}

void ColumnData::push_int(std::int64_t v) {
  if (kind_ != Kind::Int) base::fault("integer pushed onto a column of another kind");
  ints_.push_back(v);
  nulls_.push_back(0);
}

void ColumnData::push_real(double v) {
  if (kind_ != Kind::Real) base::fault("real pushed onto a column of another kind");
  reals_.push_back(v);
  nulls_.push_back(0);
}

void ColumnData::push_str(std::string_view s) {
  if (kind_ != Kind::Text) base::fault("text pushed onto a column of another kind");
  texts_.push_back(s);
  nulls_.push_back(0);
}

// Moves the vectors out, so the column must not be used afterwards. The flags are handed over only
// if a null was pushed; otherwise the series is built without a mask.
std::unique_ptr<AnySeries> ColumnData::into_series(std::string_view name) && {
  return base::error::rewrap<IoError, FrameError>([&]() -> std::unique_ptr<AnySeries> {
    switch (kind_) {
      case Kind::Int:
        if (!any_null_) return std::make_unique<Series<std::int64_t>>(name, std::move(ints_));
        return std::make_unique<Series<std::int64_t>>(
            Series<std::int64_t>::with_nulls(name, std::move(ints_), std::move(nulls_)));
      case Kind::Real:
        if (!any_null_) return std::make_unique<Series<double>>(name, std::move(reals_));
        return std::make_unique<Series<double>>(Series<double>::with_nulls(name, std::move(reals_), std::move(nulls_)));
      case Kind::Text:
        if (!any_null_) return std::make_unique<StringSeries>(name, std::move(texts_));
        return std::make_unique<StringSeries>(StringSeries::with_nulls(name, std::move(texts_), std::move(nulls_)));
    }
    return nullptr;
  });
}

void ResultColumn::push_real(double v) { push(Class::Real, std::bit_cast<std::uint64_t>(v)); }

// Stores the value's index in ends_ as its payload, so push must run before the new end is added.
// After "ab" and "c", ends_ is {2, 3} and the payloads are 0 and 1; the second value starts at
// ends_[0] = 2 and is one byte long.
void ResultColumn::push_bytes(Class c, std::string_view s) {
  bytes_.append(s);
  push(c, ends_.size());
  ends_.push_back(bytes_.size());
}

ColumnData ResultColumn::to_column_data() const {
  Class first = Class::Null;
  for (Class c : classes_) {
    if (c != Class::Null) {
      first = c;
      break;
    }
  }
  using Kind = ColumnData::Kind;
  // A column without any value but NULL falls through to Text.
  Kind kind = first == Class::Integer ? Kind::Int : first == Class::Real ? Kind::Real : Kind::Text;
  // The check covers all rows, wherever the text stands: 1, 2.5 stays Int and gives 1, 2, while 1,
  // 2.5, 'x' becomes Text and gives "1", "2.5", "x".
  if (saw(Class::Text) || saw(Class::Blob)) kind = Kind::Text;

  ColumnData out(kind);
  std::string text;
  for (std::size_t i = 0; i < classes_.size(); ++i) {
    const std::uint64_t b = bits_[i];
    const Class c = classes_[i];
    if (c == Class::Null) {
      out.push_null();
      continue;
    }
    if (kind == Kind::Int) {
      out.push_int(c == Class::Integer ? static_cast<std::int64_t>(b) : saturating_i64(std::bit_cast<double>(b)));
      continue;
    }
    if (kind == Kind::Real) {
      // The payload goes back through the signed type first; converted as unsigned, -1 would
      // become about 1.8e19.
      out.push_real(c == Class::Integer ? static_cast<double>(static_cast<std::int64_t>(b)) : std::bit_cast<double>(b));
      continue;
    }
    std::string_view raw;  // the bytes of a TEXT or BLOB value
    if (c == Class::Text || c == Class::Blob) {
      const std::size_t begin = b == 0 ? 0 : ends_[b - 1];
      raw = std::string_view(bytes_).substr(begin, ends_[b] - begin);
    }
    text.clear();
    switch (c) {
      case Class::Integer: ondrel_frame::series::text::append_display(text, static_cast<std::int64_t>(b)); break;
      case Class::Real: ondrel_frame::series::text::append_display(text, std::bit_cast<double>(b)); break;
      case Class::Text:
        // SQLite stores whatever bytes a value was given (CAST(x'ff' AS TEXT));
        // a text column holds UTF-8 only, so ill-formed sequences become U+FFFD.
        if (base::utf8::is_valid(raw)) out.push_str(raw);
        else out.push_str(base::utf8::lossy(raw));
        // The row is already pushed; leaving the switch with break would push a second, empty one.
        continue;
      case Class::Blob:
        text += '[';
        for (std::size_t k = 0; k < raw.size(); ++k) {
          if (k) text += ", ";
          // Going through unsigned char keeps byte 0xff at 255 where plain char is signed. An
          // empty BLOB gives "[]".
          ondrel_frame::series::text::append_display(text, static_cast<std::uint64_t>(static_cast<unsigned char>(raw[k])));
        }
        text += ']';
        break;
      case Class::Null: break;
    }
    out.push_str(text);
  }
  return out;
}

// Needs at least one name per column, as names are indexed without a check.
ondrel_frame::DataFrame build_dataframe(std::vector<std::string> names, std::vector<ColumnData> columns) {
  std::vector<std::unique_ptr<AnySeries>> series;
  series.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) series.push_back(std::move(columns[i]).into_series(names[i]));
  return base::error::rewrap<IoError, FrameError>([&] { return ondrel_frame::DataFrame(std::move(series)); });
}

}  // namespace ondrel_io::sql
