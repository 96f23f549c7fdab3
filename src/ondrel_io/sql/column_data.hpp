#pragma once
// Result columns of a database query: the values as the database returns them
// (one storage class per value), and the typed column each becomes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_frame/series/string.hpp"

namespace ondrel_io::sql {

// One typed result column under construction: values and null flags of equal
// length, a null row holding 0, 0.0 or the empty text.
class ColumnData {
 public:
  enum class Kind : std::uint8_t { Int, Real, Text };

  explicit ColumnData(Kind kind) : kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  std::size_t size() const noexcept { return nulls_.size(); }

  void push_null();
  // Each only on a column of its own kind (an internal fault otherwise).
  void push_int(std::int64_t v);
  void push_real(double v);
  void push_str(std::string_view s);

  // Series<i64>, Series<f64> or StringSeries under `name`, with the null flags
  // as mask when any is set. Throws IoError (FrameError).
  std::unique_ptr<ondrel_frame::series::AnySeries> into_series(std::string_view name) &&;

 private:
  Kind kind_;
  std::vector<std::int64_t> ints_;
  std::vector<double> reals_;
  ondrel_frame::series::StringData texts_;
  ondrel_frame::series::Mask nulls_;
  bool any_null_ = false;
};

// The values of one result column in row order, each with its storage class,
// kept until every row has arrived.
class ResultColumn {
 public:
  void push_null() { push(Class::Null, 0); }
  void push_integer(std::int64_t v) { push(Class::Integer, static_cast<std::uint64_t>(v)); }
  void push_real(double v);
  void push_text(std::string_view s) { push_bytes(Class::Text, s); }
  void push_blob(std::span<const std::uint8_t> b) {
    push_bytes(Class::Blob, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  std::size_t size() const noexcept { return classes_.size(); }

  // The kind follows the first value that is not NULL (INTEGER: Int, REAL:
  // Real, TEXT or BLOB: Text; Text when there is none). A TEXT or BLOB value
  // in a column that is Int or Real by then makes it Text, so that every row
  // keeps its value. Values of another class are converted: REAL to Int by
  // truncation toward zero, saturated (NaN gives 0); INTEGER to Real by
  // rounding to the nearest double; everything to Text by its text (integers
  // in decimal, reals in the shortest positional digits, BLOBs as their
  // bytes in decimal inside brackets: "[1, 2, 255]").
  ColumnData to_column_data() const;

 private:
  enum class Class : std::uint8_t { Null, Integer, Real, Text, Blob };
  void push(Class c, std::uint64_t bits) {
    classes_.push_back(c);
    bits_.push_back(bits);
    seen_ |= 1u << static_cast<unsigned>(c);
  }
  void push_bytes(Class c, std::string_view s);
  bool saw(Class c) const noexcept { return (seen_ >> static_cast<unsigned>(c)) & 1u; }

  std::vector<Class> classes_;
  std::vector<std::uint64_t> bits_;  // the value, or the index of the bytes
  std::string bytes_;                // TEXT and BLOB values end to end
  std::vector<std::size_t> ends_;
  unsigned seen_ = 0;
};

// Pairs names and columns by position into a table. Throws IoError
// (FrameError, for example for a repeated name).
ondrel_frame::DataFrame build_dataframe(std::vector<std::string> names, std::vector<ColumnData> columns);

}  // namespace ondrel_io::sql
