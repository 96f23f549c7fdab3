// The Python class `Series`: a named float column with optional nulls. It never
// changes after construction; statistics come back as numbers, transformations
// as new objects.
#include <cmath>
#include <string>
#include <vector>

#include "dizidoda/frame.hpp"
#include "ondrel_frame/series/stats.hpp"
#include "ondrel_frame/series/window.hpp"

namespace dizidoda::frame {

namespace series = ondrel_frame::series;

namespace {

// A vector of doubles has no place for None, so no null mask is passed here. Nulls arise later,
// for instance in the rows of a rolling result that lack a full window.
PySeries make(std::string name, std::vector<double> data) {
  return PySeries{Series<double>(name, std::move(data))};
}

std::string name(const PySeries& self) { return std::string(self.s.name()); }
std::size_t len(const PySeries& self) { return self.s.len(); }
bool is_empty(const PySeries& self) { return self.s.len() == 0; }

std::optional<double> get(const PySeries& self, std::uint64_t i) {
  // The bounds test must stay first, since it keeps is_null and the data access from running with
  // an index past the end. Both cases give None: on a series of length 3, get(3) returns None,
  // while subscripting with 3 raises IndexError.
  if (i >= self.s.len() || self.s.is_null(i)) return std::nullopt;
  return self.s.data[i];
}

py::Ref to_list(const PySeries& self) { return series_to_py_list(self.s); }

double mean(const PySeries& self) { return ondrel_frame::series::stats::mean(self.s); }
double sum(const PySeries& self) { return ondrel_frame::series::stats::sum(self.s); }
// The optional return lets min and max answer None when there is no value to pick, whereas mean,
// sum, var and std_dev return a plain double.
std::optional<double> min(const PySeries& self) { return ondrel_frame::series::stats::min(self.s); }
std::optional<double> max(const PySeries& self) { return ondrel_frame::series::stats::max(self.s); }
double var(const PySeries& self) { return series::var(self.s); }
double std_dev(const PySeries& self) { return series::std_dev(self.s); }

py::Ref sort(const PySeries& self, bool ascending) {
  return py::wrap(PySeries{ondrel_frame::series::stats::sorted(self.s, ascending)});
}

py::Ref rename(const PySeries& self, std::string new_name) {
  // The mask has to travel with the data. Without it, null rows would turn into ordinary values
  // showing whatever number is stored beneath them. Data and mask are read from a const series, so
  // the original stays as it was.
  Series<double> out = self.s.null_mask ? Series<double>::with_nulls(new_name, self.s.data, *self.s.null_mask)
                                        : Series<double>(new_name, self.s.data);
  return py::wrap(PySeries{std::move(out)});
}

std::string dtype(const PySeries&) { return std::string(ondrel_frame::dtype::debug_name(ondrel_frame::DType::F64)); }
std::size_t null_count(const PySeries& self) { return self.s.null_count(); }
// Both numbers are unsigned, so this relies on the null count being at most the length. Five
// entries with two nulls give 3.
std::size_t count(const PySeries& self) { return self.s.len() - self.s.null_count(); }

using RollingFn = Series<double> (*)(const Series<double>&, const series::RollingOptions&);

template <RollingFn F>
py::Ref rolling(const PySeries& self, std::uint64_t window) {
  // The result stays a Series with its nulls, so calls can be chained. Five values without nulls
  // and a window of 3 leave three numbers; a second pass with 3 finds one full window and leaves
  // one.
  return py::wrap(PySeries{F(self.s, series::RollingOptions{window, window, false})});
}

// Shows the name, the length including nulls and the fixed type, but no values, as in
// Series(name='x', len=3, dtype=F64). The name is inserted as it is, without escaping quotes.
std::string repr(const PySeries& s) {
  std::string text = "Series(name='";
  text.append(s.s.name()).append("', len=").append(std::to_string(s.s.len())).append(", dtype=F64)");
  return text;
}

// The interpreter calls this as a C function, so no C++ exception may leave it. The guard is given
// -1 as the failure value, which is how a length slot reports an error in CPython.
Py_ssize_t slot_len(PyObject* self) noexcept {
  return py::guard<Py_ssize_t>(-1, [&] {
    py::Shared<PySeries> s(py::instance_of<PySeries>(self));
    return static_cast<Py_ssize_t>(s->s.len());
  });
}

PyObject* slot_subscript(PyObject* self, PyObject* key) noexcept {
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    py::Shared<PySeries> s(py::instance_of<PySeries>(self));
    // The index is unsigned, so negative keys do not count back from the end.
    std::uint64_t i = 0;
    try {
      i = py::from_py<std::uint64_t>(key);
    } catch (const py::Error&) {
      // This call has to leave by throwing: if it returned, i would still be 0 and a bad key would
      // be answered with the first element.
      py::reraise_for_argument("index");
    }
    // Must precede the null test and the data access, which both use i as an index.
    if (i >= s->s.len()) py::index_error("index out of range");
    // A null row yields None and not the number stored beneath it. Here and below, release hands
    // the new reference over to the interpreter.
    if (s->s.is_null(i)) return py::none().release();
    return py::to_py(s->s.data[i]).release();
  });
}

constexpr const char* kRollingNote = "\n\nReturns a new Series where elements with insufficient window data are null.";

}  // namespace

}  // namespace dizidoda::frame

namespace df = dizidoda::frame;

template <>
void dizidoda::py::define_class<df::PySeries>(ClassBuilder<df::PySeries>& c) {
  c.name("Series");
  c.doc("(name, data)", "A named 1-D array of `f64` values with optional null tracking.");
  c.constructor<&df::make>();
  c.method<&df::name>("name", "Column name.");
  c.method<&df::len>("len", "Number of elements (including nulls).");
  c.method<&df::is_empty>("is_empty", "Whether the series is empty.");
  c.method<&df::get>("get", "($self, i)", "Get a single element by index.  Returns `None` for out-of-bounds or null.");
  c.method<&df::to_list>("to_list", "Return all values as a Python list (nulls become `None`).");
  c.method<&df::mean>("mean", "Arithmetic mean of non-null elements.");
  c.method<&df::sum>("sum", "Sum of non-null elements.");
  c.method<&df::min>("min", "Minimum of non-null elements, or `None` if empty.");
  c.method<&df::max>("max", "Maximum of non-null elements, or `None` if empty.");
  c.method<&df::std_dev>("std", "Population standard deviation of non-null elements.");
  c.method<&df::var>("var", "Population variance of non-null elements.");
  c.method<&df::sort>("sort", "($self, ascending=True)", "Return a sorted copy.");
  c.method<&df::rename>("rename", "($self, name)", "Rename the series (returns a new copy).");
  c.method<&df::dtype>("dtype", "Data type as a string.");
  c.method<&df::null_count>("null_count", "Number of null entries.");
  c.method<&df::count>("count", "Number of non-null entries.");
  // The note begins with a blank line, so it forms its own paragraph after the summary it is
  // appended to.
  const std::string note = df::kRollingNote;
  c.method<&df::rolling<&ondrel_frame::series::rolling_mean>>(
      "rolling_mean", "($self, window)", "Compute the rolling mean with the given window size." + note);
  c.method<&df::rolling<&ondrel_frame::series::rolling_sum>>(
      "rolling_sum", "($self, window)", "Compute the rolling sum with the given window size." + note);
  c.method<&df::rolling<&ondrel_frame::series::rolling_std>>(
      "rolling_std", "($self, window)", "Compute the rolling standard deviation with the given window size.");
  c.method<&df::rolling<&ondrel_frame::series::rolling_min>>(
      "rolling_min", "($self, window)", "Compute the rolling minimum with the given window size.");
  c.method<&df::rolling<&ondrel_frame::series::rolling_max>>(
      "rolling_max", "($self, window)", "Compute the rolling maximum with the given window size.");
  c.repr<&df::repr>();
  // The casts to void* switch off type checking for the slots, so the two functions must keep the
  // exact signatures CPython expects: one object in and a Py_ssize_t out for the length, two
  // objects in and a new reference out for the subscript.
  c.slot(Py_mp_length, reinterpret_cast<void*>(&df::slot_len));  // __len__
  c.slot(Py_mp_subscript, reinterpret_cast<void*>(&df::slot_subscript));  // __getitem__
}
