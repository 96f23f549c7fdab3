/*
 * Builds typed columns on the heap and moves them into a frame, then reads cell texts and column
 * names back as plain strings that can be compared with expected lists.
 */
#pragma once
// Column and frame builders for the query tests: plain value lists, with
// nulls given as an explicit mask.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_frame/series/string.hpp"

namespace query_test {

using ondrel_frame::DataFrame;
using ondrel_frame::dataframe::SeriesBox;
using ondrel_frame::series::Mask;
using ondrel_frame::series::Series;
using ondrel_frame::series::StringSeries;
using Texts = std::vector<std::string>;

// T cannot be deduced from a braced list, so such a call names it, as in num<double>(\"x\", {1.0,
// 2.0}).
template <class T>
SeriesBox num(std::string name, std::vector<T> v) {
  return std::make_unique<Series<T>>(name, std::move(v));
}
// m needs one entry per value, and v still holds a value beneath each null.
template <class T>
SeriesBox num_nulls(std::string name, std::vector<T> v, Mask m) {
  return std::make_unique<Series<T>>(Series<T>::with_nulls(name, std::move(v), std::move(m)));
}
inline SeriesBox str(std::string name, std::vector<std::string> v) {
  return std::make_unique<StringSeries>(name, v);
}
inline SeriesBox str_nulls(std::string name, std::vector<std::string> v, Mask m) {
  return std::make_unique<StringSeries>(StringSeries::with_nulls(name, v, std::move(m)));
}
// The columns are move-only, so they come as a parameter pack and not an initializer list, whose
// elements are const. The fold pushes left to right, which keeps argument order as column order.
template <class... C>
DataFrame frame(C... cols) {
  std::vector<SeriesBox> v;
  (v.push_back(std::move(cols)), ...);
  return DataFrame(std::move(v));
}

// Nulls appear by their display text, so a string cell with the same text looks alike.
inline Texts texts(const DataFrame& df, std::string_view name) {
  Texts out;
  const auto& c = df.column(name);
  for (std::size_t i = 0; i < c.len(); ++i) out.push_back(c.display_value(i));
  return out;
}

inline std::vector<std::string> names(const DataFrame& df) {
  std::vector<std::string> out;
  for (auto n : df.column_names()) out.emplace_back(n);
  return out;
}

}  // namespace query_test
