#pragma once
// The Python table classes `DataFrame`, `Series`, `LazyFrame` and the group-by
// result, and the helpers they share: column lookups by kind and the
// conversions of columns into Python lists.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dizidoda/py.hpp"
#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_frame/lazy/plan.hpp"
#include "ondrel_frame/series/datetime.hpp"
#include "ondrel_frame/series/series.hpp"
#include "ondrel_frame/series/string.hpp"

namespace dizidoda::frame {

using ondrel_frame::DataFrame;
using ondrel_frame::FrameError;
using ondrel_frame::series::AnySeries;
using ondrel_frame::series::DateTimeSeries;
using ondrel_frame::series::Series;
using ondrel_frame::series::StringSeries;

struct PyDataFrame {
  DataFrame df;
};

struct PySeries {
  Series<double> s;
};

struct PyLazyFrame {
  ondrel_frame::lazy::LazyFrame lf;
};

// The key names and the table as it was when grouped; every aggregation
// groups anew. A frame changes only by appending columns, so the table as it
// was is the source frame's first `ncols` columns: holding the source object
// costs nothing, where a copy would cost a pass over the whole table.
struct PyGroupByResult {
  py::Ref source;  // a Python DataFrame
  std::size_t ncols;
  std::vector<std::string> by;
};

// A new Python DataFrame owning the table.
inline py::Ref wrap_frame(DataFrame df) { return py::wrap(PyDataFrame{std::move(df)}); }

// One float per row, None for a null row.
py::Ref series_to_py_list(const Series<double>& s);
// The text every cell displays.
py::Ref cell_texts(const AnySeries& s);
// One int per present value, None for an absent one.
py::Ref option_vec_to_py_list(const std::vector<std::optional<std::uint32_t>>& v);
py::Ref option_vec_to_py_list(const std::vector<std::optional<std::int32_t>>& v);

// Column lookups; a missing column raises ValueError "column not found: {}".
const StringSeries& get_string_series(const DataFrame& df, std::string_view name);
const DateTimeSeries& get_datetime_series(const DataFrame& df, std::string_view name);
// The column as exactly a Series<double>; ValueError "type mismatch: ..." otherwise.
const Series<double>& get_f64_series(const DataFrame& df, std::string_view name);

// Column-helper methods of the DataFrame class (frame_columns.cpp): column_str,
// which the method table lists after column, and the rolling, ewm, string and
// timestamp families, which it lists before lazy.
void add_column_str(py::ClassBuilder<PyDataFrame>& c);
void add_column_helpers(py::ClassBuilder<PyDataFrame>& c);


}  // namespace dizidoda::frame

template <>
void dizidoda::py::define_class<dizidoda::frame::PyDataFrame>(ClassBuilder<dizidoda::frame::PyDataFrame>& c);
template <>
void dizidoda::py::define_class<dizidoda::frame::PySeries>(ClassBuilder<dizidoda::frame::PySeries>& c);
template <>
void dizidoda::py::define_class<dizidoda::frame::PyLazyFrame>(ClassBuilder<dizidoda::frame::PyLazyFrame>& c);
template <>
void dizidoda::py::define_class<dizidoda::frame::PyGroupByResult>(
    ClassBuilder<dizidoda::frame::PyGroupByResult>& c);
