// DataFrame methods that compute over one named column and answer with a
// plain list: rolling windows and the exponentially weighted mean over a float
// column, string operations, cell texts and timestamp fields.
#include <string>
#include <vector>

#include "dizidoda/frame.hpp"
#include "ondrel_frame/series/stats.hpp"
#include "ondrel_frame/series/window.hpp"

namespace dizidoda::frame {

namespace series = ondrel_frame::series;

namespace {

using RollingFn = Series<double> (*)(const Series<double>&, const series::RollingOptions&);

// The window must be full of non-null values for a row to get one.
template <RollingFn F>
py::Ref rolling(const PyDataFrame& self, std::string col, std::uint64_t window) {
  // The lookup raises for a missing column or one that is not exactly f64 before any window work
  // starts. The result is a reference into self.df, so the frame has to stay in place until the
  // call ends.
  const Series<double>& s = get_f64_series(self.df, col);
  // The window goes in twice, as the size and as the number of non-null values required. For
  // example, five rows without nulls and a window of 3 hold three full windows, so three rows get
  // a number and two come back as None.
  return series_to_py_list(F(s, series::RollingOptions{window, window, false}));
}

py::Ref ewm_mean(const PyDataFrame& self, std::string col, double alpha) {
  const Series<double>& s = get_f64_series(self.df, col);
  // The mean is computed as a new series and listed through series_to_py_list, so a row that is
  // null in the result becomes None. Alpha is handed on unchanged.
  return series_to_py_list(ondrel_frame::series::stats::ewm_mean(s, alpha));
}

// Lists the stored strings of a series in row order without consulting a null mask. Callers may
// pass a temporary series, because the Python list is complete before the temporary is destroyed
// at the end of their return statement.
py::Ref texts(const StringSeries& s) {
  return py::list_of(s.data.size(), [&](std::size_t i) { return py::to_py(s.data[i]); });
}

py::Ref str_upper(const PyDataFrame& self, std::string col) {
  // The lookup raises TypeError for a column that exists but holds no strings. The upper-cased
  // series is a new object, so the frame keeps its own text.
  return texts(get_string_series(self.df, col).to_uppercase());
}

py::Ref str_lower(const PyDataFrame& self, std::string col) {
  return texts(get_string_series(self.df, col).to_lowercase());
}

py::Ref str_contains(const PyDataFrame& self, std::string col, std::string pattern) {
  // The mask stays in a local because the lambda below reads it by reference for each row.
  // Comparing each entry with 0 gives a C++ bool, so Python receives True or False and not a
  // number.
  const series::Mask m = get_string_series(self.df, col).contains(pattern);
  return py::list_of(m.size(), [&](std::size_t i) { return py::to_py(m[i] != 0); });
}

py::Ref str_replace(const PyDataFrame& self, std::string col, std::string old, std::string new_val) {
  return texts(get_string_series(self.df, col).replace_all(old, new_val));
}

py::Ref str_len(const PyDataFrame& self, std::string col) {
  return py::to_py(get_string_series(self.df, col).len_chars());
}

py::Ref column_str(const PyDataFrame& self, std::string name) {
  // Looks the column up without a type check, so a column of numbers gives the text each cell
  // displays, where the str_ methods would raise.
  return cell_texts(self.df.column(name));
}

// Field is a pointer to a DateTimeSeries member function, fixed at compile time. The parentheses
// around the .* expression are needed because a call binds tighter than .*, and the element type
// Field returns selects the uint32 or int32 overload of option_vec_to_py_list.
template <auto Field>
py::Ref dt_field(const PyDataFrame& self, std::string col) {
  return option_vec_to_py_list((get_datetime_series(self.df, col).*Field)());
}

constexpr const char* kRollingTail =
    "Elements with insufficient window data are returned as `None`.";

}  // namespace

// column_str has internal linkage, so it can be registered only from this file; define_class for
// the DataFrame calls in here to place it in its method table.
void add_column_str(py::ClassBuilder<PyDataFrame>& c) {
  c.method<&column_str>("column_str", "($self, name)", "Get a string column's data.");
}

void add_column_helpers(py::ClassBuilder<PyDataFrame>& c) {
  // The tail has to be a std::string: two C string pointers cannot be joined with +, while a
  // literal and a std::string can.
  const std::string tail = kRollingTail;
  c.method<&rolling<&series::rolling_mean>>(
      "rolling_mean", "($self, col, window)",
      "Compute rolling mean for a float column.\n\nReturns the rolling mean values as a list of floats.\n" + tail);
  c.method<&rolling<&series::rolling_sum>>(
      "rolling_sum", "($self, col, window)",
      "Compute rolling sum for a float column.\n\nReturns the rolling sum values as a list of floats.\n" + tail);
  c.method<&rolling<&series::rolling_std>>(
      "rolling_std", "($self, col, window)",
      "Compute rolling standard deviation (population) for a float column.\n\n"
      "Returns the rolling std values as a list of floats.\n" + tail);
  c.method<&rolling<&series::rolling_min>>(
      "rolling_min", "($self, col, window)",
      "Compute rolling minimum for a float column.\n\nReturns the rolling min values as a list of floats.\n" + tail);
  c.method<&rolling<&series::rolling_max>>(
      "rolling_max", "($self, col, window)",
      "Compute rolling maximum for a float column.\n\nReturns the rolling max values as a list of floats.\n" + tail);
  c.method<&ewm_mean>("ewm_mean", "($self, col, alpha)",
                      "Compute exponentially weighted moving average for a float column.\n\n"
                      "`alpha` must be in `(0, 1]`. Returns the EWM values as a list of floats.");
  c.method<&str_upper>("str_upper", "($self, col)", "Convert all string values in a column to uppercase.");
  c.method<&str_lower>("str_lower", "($self, col)", "Convert all string values in a column to lowercase.");
  c.method<&str_contains>("str_contains", "($self, col, pattern)",
                          "Boolean mask: which string values contain the given pattern.");
  // The names in the signature text follow the order of the C++ parameters after self, here col,
  // old, new_val. Old and new_val are both strings, so swapping them in one place would still
  // compile.
  c.method<&str_replace>("str_replace", "($self, col, old, new_val)",
                         "Replace all occurrences of `old` with `new_val` in each string value.");
  c.method<&str_len>("str_len", "($self, col)", "Character length of each string value in a column.");
  c.method<&dt_field<&DateTimeSeries::year>>(
      "dt_year", "($self, col)",
      "Extract the year component from each datetime in a column.\n\n"
      "Returns a list of optional year values (`None` for null entries).");
  c.method<&dt_field<&DateTimeSeries::month>>(
      "dt_month", "($self, col)",
      "Extract the month component (1-12) from each datetime in a column.\n\n"
      "Returns a list of optional month values (`None` for null entries).");
  c.method<&dt_field<&DateTimeSeries::day>>(
      "dt_day", "($self, col)",
      "Extract the day-of-month component (1-31) from each datetime in a column.\n\n"
      "Returns a list of optional day values (`None` for null entries).");
  c.method<&dt_field<&DateTimeSeries::hour>>(
      "dt_hour", "($self, col)",
      "Extract the hour component (0-23) from each datetime in a column.\n\n"
      "Returns a list of optional hour values (`None` for null entries).");
  c.method<&dt_field<&DateTimeSeries::minute>>(
      "dt_minute", "($self, col)",
      "Extract the minute component (0-59) from each datetime in a column.\n\n"
      "Returns a list of optional minute values (`None` for null entries).");
  c.method<&dt_field<&DateTimeSeries::second>>(
      "dt_second", "($self, col)",
      "Extract the second component (0-59) from each datetime in a column.\n\n"
      "Returns a list of optional second values (`None` for null entries).");
}

}  // namespace dizidoda::frame
