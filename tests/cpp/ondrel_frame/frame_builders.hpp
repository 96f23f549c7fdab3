#pragma once
// Short column and frame builders for the table tests.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_frame/series/series.hpp"
#include "ondrel_frame/series/string.hpp"

namespace frame_test {

using ondrel_frame::DataFrame;
using ondrel_frame::FrameError;
using ondrel_frame::dataframe::SeriesBox;
using ondrel_frame::series::AnySeries;
using ondrel_frame::series::Mask;
using ondrel_frame::series::Series;
using ondrel_frame::series::StringSeries;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A numeric column; std::nullopt entries are nulls holding 0.
template <class T>
SeriesBox num(std::string name, std::vector<std::optional<T>> values) {
  std::vector<T> data;
  Mask mask;
  bool any_null = false;
  for (const auto& v : values) {
    data.push_back(v.value_or(T{}));
    mask.push_back(!v.has_value());
    any_null |= !v.has_value();
  }
  if (!any_null) return std::make_unique<Series<T>>(name, std::move(data));
  return std::make_unique<Series<T>>(Series<T>::with_nulls(name, std::move(data), mask));
}

inline SeriesBox f64(std::string name, std::vector<std::optional<double>> v) {
  return num<double>(std::move(name), std::move(v));
}
inline SeriesBox i64(std::string name, std::vector<std::optional<std::int64_t>> v) {
  return num<std::int64_t>(std::move(name), std::move(v));
}

inline SeriesBox str(std::string name, std::vector<std::optional<std::string>> values) {
  std::vector<std::string> data;
  Mask mask;
  bool any_null = false;
  for (const auto& v : values) {
    data.push_back(v.value_or(""));
    mask.push_back(!v.has_value());
    any_null |= !v.has_value();
  }
  if (!any_null) return std::make_unique<StringSeries>(name, data);
  return std::make_unique<StringSeries>(StringSeries::with_nulls(name, data, mask));
}

// A braced list of columns (unique pointers cannot leave a plain initializer list).
struct Col {
  mutable SeriesBox box;
  template <class S>
  Col(std::unique_ptr<S> b) : box(std::move(b)) {}  // NOLINT: implicit by design
};
inline std::vector<SeriesBox> columns(std::initializer_list<Col> cols) {
  std::vector<SeriesBox> out;
  for (const Col& c : cols) out.push_back(std::move(c.box));
  return out;
}
inline DataFrame frame(std::initializer_list<Col> cols) { return DataFrame(columns(cols)); }

// Cell texts of a column, with nulls shown as "<null>" so that they differ
// from the text "null".
inline std::vector<std::string> cells(const AnySeries& c) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < c.len(); ++i)
    out.push_back(c.is_null(i) ? std::string("<null>") : c.display_value(i));
  return out;
}
inline std::vector<std::string> cells(const DataFrame& df, std::string_view name) {
  return cells(df.column(name));
}

inline std::vector<std::string> names(const DataFrame& df) {
  std::vector<std::string> out;
  for (auto n : df.column_names()) out.emplace_back(n);
  return out;
}

using Texts = std::vector<std::string>;

// Runs f and returns the FrameError it throws (fails the test when none).
template <class F>
FrameError error_of(F&& f) {
  try {
    f();
  } catch (const FrameError& e) {
    return e;
  }
  ADD_FAILURE() << "no FrameError thrown";
  return FrameError::empty_dataframe();
}

}  // namespace frame_test
