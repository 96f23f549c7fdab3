// The Python class `DataFrame`: construction from a dict of lists, conversion
// back to lists and tensors, selection, row operations, joins, pivot,
// group-by, SQL and lazy frames. Every body borrows, converts, calls the table
// library and wraps; the tables and their algorithms stay in the library.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dizidoda/frame.hpp"
#include "dizidoda/tensor.hpp"
#include "ondrel_frame/groupby/groupby.hpp"
#include "ondrel_frame/sql/context.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace dizidoda::frame {

namespace series = ondrel_frame::series;
using ondrel_frame::AggFunc;
using ondrel_frame::JoinType;

namespace {

std::string_view utf8_view(PyObject* o) {
  if (!PyUnicode_Check(o)) py::conversion_error(o, "str");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) throw py::Error{};
  return {s, static_cast<std::size_t>(n)};
}

// ---- construction ----

enum class Kind { Text, Float, Int, Bool };

// The first element decides the column type: text, then the float protocol,
// then the integer protocol, then booleans the float protocol refused.
std::optional<Kind> kind_of(PyObject* first) {
  if (PyUnicode_Check(first)) {
    if (PyUnicode_AsUTF8AndSize(first, nullptr)) return Kind::Text;
    PyErr_Clear();
  }
  if (PyFloat_Check(first)) return Kind::Float;
  double d = PyFloat_AsDouble(first);
  if (!(d == -1.0 && PyErr_Occurred())) return Kind::Float;
  PyErr_Clear();
  long long l = PyLong_AsLongLong(first);
  if (!(l == -1 && PyErr_Occurred())) return Kind::Int;
  PyErr_Clear();
  if (PyBool_Check(first) || py::is_numpy_bool(first)) return Kind::Bool;
  return std::nullopt;
}

// Converts every item of the list in order. The length is re-read at every
// step and each item is held while it converts: a conversion may run Python
// code that changes the list.
template <class F>
void for_each_list_item(PyObject* list, F&& f) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (PyFloat_CheckExact(item)) {
      f(item);  // runs no Python code
    } else {
      py::Ref held = py::Ref::borrow(item);
      f(held.get());
    }
  }
}

// Room for a column of n values. A large column is asked to live on huge
// pages before its first write: every later scan of it then runs on far
// fewer TLB entries, and filling it takes fewer page faults.
template <class T>
void reserve_column(std::vector<T>& v, std::size_t n) {
  v.reserve(n);
  voveve_zida::tensor::buffer::advise_huge_pages(v.data(), n * sizeof(T));
}

ondrel_frame::dataframe::SeriesBox build_column(std::string_view name, PyObject* list) {
  const auto n = static_cast<std::size_t>(PyList_GET_SIZE(list));
  if (n == 0) return std::make_unique<Series<double>>(name, std::vector<double>{});
  std::optional<Kind> kind;
  {
    py::Ref first = py::Ref::borrow(PyList_GET_ITEM(list, 0));
    kind = kind_of(first.get());
  }
  if (!kind) py::type_error("unsupported column type for '" + std::string(name) + "'");
  switch (*kind) {
    case Kind::Text: {
      series::StringData data;
      data.reserve(n, 0);
      for_each_list_item(list, [&](PyObject* o) { data.push_back(utf8_view(o)); });
      return std::make_unique<StringSeries>(name, std::move(data));
    }
    case Kind::Float: {
      std::vector<double> v;
      reserve_column(v, n);
      for_each_list_item(list, [&](PyObject* o) {
        v.push_back(PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : py::from_py<double>(o));
      });
      return std::make_unique<Series<double>>(name, std::move(v));
    }
    case Kind::Int: {
      std::vector<std::int64_t> v;
      reserve_column(v, n);
      for_each_list_item(list, [&](PyObject* o) { v.push_back(py::from_py<std::int64_t>(o)); });
      return std::make_unique<Series<std::int64_t>>(name, std::move(v));
    }
    case Kind::Bool: {
      std::vector<std::int32_t> v;
      reserve_column(v, n);
      for_each_list_item(list, [&](PyObject* o) { v.push_back(py::flag(o) ? 1 : 0); });
      return std::make_unique<Series<std::int32_t>>(name, std::move(v));
    }
  }
  base::fault("unknown column kind");
}

PyDataFrame make(std::optional<py::DictArg> data) {
  if (!data) return PyDataFrame{};
  PyObject* dict = data->dict;
  // A snapshot of the entries: conversions may run Python code that changes the
  // dict, and its entries must stay alive and in order meanwhile.
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  py::Ref items = py::Ref::steal(PyDict_Items(dict));
  ondrel_frame::DataFrameBuilder builder;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* entry = PyList_GET_ITEM(items.get(), i);
    std::string name = py::from_py<std::string>(PyTuple_GET_ITEM(entry, 0));
    PyObject* values = PyTuple_GET_ITEM(entry, 1);
    if (!PyList_Check(values)) py::type_error("DataFrame dict values must be lists");
    builder.add(build_column(name, values));
    if (PyDict_GET_SIZE(dict) != size) py::runtime_error("dictionary changed size during iteration");
  }
  return PyDataFrame{std::move(builder).build()};
}

// ---- conversions back to Python ----

// Stored values for the f64, i64 and i32 columns (nulls not consulted), cell
// texts for every other column.
py::Ref column_values(const AnySeries& s) {
  if (auto* f = s.as<Series<double>>()) return py::to_py(f->data);
  if (auto* l = s.as<Series<std::int64_t>>()) return py::to_py(l->data);
  if (auto* i = s.as<Series<std::int32_t>>()) return py::to_py(i->data);
  return cell_texts(s);
}

// ---- slots ----

std::string repr(const PyDataFrame& f) { return f.df.to_string(); }

Py_ssize_t slot_len(PyObject* self) noexcept {
  return py::guard<Py_ssize_t>(-1, [&] {
    py::Shared<PyDataFrame> f(py::instance_of<PyDataFrame>(self));
    return static_cast<Py_ssize_t>(f->df.nrows());
  });
}

PyObject* slot_subscript(PyObject* self, PyObject* key) noexcept {
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    py::Shared<PyDataFrame> f(py::instance_of<PyDataFrame>(self));
    if (PyUnicode_Check(key)) {
      Py_ssize_t n = 0;
      if (const char* s = PyUnicode_AsUTF8AndSize(key, &n))
        return column_values(f->df.column(std::string_view(s, static_cast<std::size_t>(n)))).release();
      PyErr_Clear();
    } else {
      std::optional<std::vector<std::string>> names;
      try {
        names = py::from_py<std::vector<std::string>>(key);
      } catch (const py::Error&) {
        PyErr_Clear();
      }
      if (names) return wrap_frame(f->df.select(*names)).release();
    }
    py::type_error("DataFrame index must be a column name (str) or list of column names");
  });
}

// ---- methods ----

void add_column(PyDataFrame& self, std::string name, std::vector<double> data) {
  self.df.add_column(std::make_unique<Series<double>>(name, std::move(data)));
}

void add_string_column(PyDataFrame& self, std::string name, std::vector<std::string> data) {
  self.df.add_column(std::make_unique<StringSeries>(name, data));
}

void add_int_column(PyDataFrame& self, std::string name, std::vector<std::int64_t> data) {
  self.df.add_column(std::make_unique<Series<std::int64_t>>(name, std::move(data)));
}

std::size_t nrows(const PyDataFrame& self) { return self.df.nrows(); }
std::size_t ncols(const PyDataFrame& self) { return self.df.ncols(); }
std::pair<std::size_t, std::size_t> shape(const PyDataFrame& self) { return self.df.shape(); }

py::Ref column_names(const PyDataFrame& self) {
  const auto& cols = self.df.columns();
  return py::list_of(cols.size(), [&](std::size_t i) { return py::to_py(cols[i]->name()); });
}

py::Ref dtypes(const PyDataFrame& self) {
  const auto& cols = self.df.columns();
  return py::list_of(cols.size(),
                     [&](std::size_t i) { return py::to_py(ondrel_frame::dtype::debug_name(cols[i]->dtype())); });
}

bool is_empty(const PyDataFrame& self) { return self.df.ncols() == 0; }

py::Ref column(const PyDataFrame& self, std::string name) {
  return py::to_py(get_f64_series(self.df, name).data);
}

py::Ref select(const PyDataFrame& self, std::vector<std::string> columns) {
  return wrap_frame(self.df.select(columns));
}

py::Ref drop_columns(const PyDataFrame& self, std::vector<std::string> columns) {
  return wrap_frame(self.df.drop_columns(columns));
}

py::Ref head(const PyDataFrame& self, std::uint64_t n) { return wrap_frame(self.df.head(n)); }

py::Ref tail(const PyDataFrame& self, std::uint64_t n) { return wrap_frame(self.df.tail(n)); }

// An offset at or past the end gives a frame of zero rows (the library clips).
py::Ref slice(const PyDataFrame& self, std::uint64_t offset, std::uint64_t length) {
  return wrap_frame(self.df.slice(offset, length));
}

py::Ref filter(const PyDataFrame& self, py::Flags mask) { return wrap_frame(self.df.filter(mask.values)); }

py::Ref sort_values(const PyDataFrame& self, std::string by, bool ascending) {
  return wrap_frame(self.df.sort_by(by, ascending));
}

py::Ref groupby(PyObject* self, std::vector<std::string> by) {
  py::Shared<PyDataFrame> f(py::instance_of<PyDataFrame>(self));
  // The keys are validated now; the grouping itself is redone by each aggregation.
  ondrel_frame::groupby::check_keys(f->df, by);
  return py::wrap(PyGroupByResult{py::Ref::borrow(self), f->df.ncols(), std::move(by)});
}

py::Ref join(const PyDataFrame& self, const PyDataFrame& other, std::vector<std::string> on, std::string how) {
  return wrap_frame(self.df.join(other.df, on, ondrel_frame::dataframe::parse_join_type(how)));
}

py::Ref pivot(const PyDataFrame& self, std::vector<std::string> index, std::string columns, std::string values,
              std::string agg) {
  const auto func = ondrel_frame::groupby::parse_agg_func(agg);
  return wrap_frame(self.df.pivot(index, columns, values, func));
}

py::Ref drop_nulls(const PyDataFrame& self) { return wrap_frame(self.df.drop_nulls()); }

py::Ref drop_nulls_subset(const PyDataFrame& self, std::vector<std::string> columns) {
  return wrap_frame(self.df.drop_nulls_subset(columns));
}

py::Ref sql(const PyDataFrame& self, std::string query) {
  return wrap_frame(ondrel_frame::sql::sql(self.df, query));
}

py::Ref to_tensor(const PyDataFrame& self) { return tensor::wrap(self.df.to_f64_matrix()); }

std::string describe(const PyDataFrame& self) { return self.df.to_string(); }

py::Ref lazy(const PyDataFrame& self) {
  return py::wrap(PyLazyFrame{ondrel_frame::lazy::LazyFrame::scan(self.df)});
}

}  // namespace

const Series<double>& get_f64_series(const DataFrame& df, std::string_view name) { return df.f64_column(name); }

const StringSeries& get_string_series(const DataFrame& df, std::string_view name) {
  const AnySeries& c = df.column(name);
  if (auto* s = c.as<StringSeries>()) return *s;
  py::type_error("column '" + std::string(name) + "' is not a string column");
}

// A table column is never a timestamp column (DateTimeSeries is not an
// AnySeries), so after the lookup this always refuses the column.
const DateTimeSeries& get_datetime_series(const DataFrame& df, std::string_view name) {
  (void)df.column(name);
  py::type_error("column '" + std::string(name) + "' is not a datetime column");
}

py::Ref series_to_py_list(const Series<double>& s) {
  return py::list_of(s.data.size(), [&](std::size_t i) { return s.is_null(i) ? py::none() : py::to_py(s.data[i]); });
}

py::Ref cell_texts(const AnySeries& s) {
  return py::list_of(s.len(), [&](std::size_t i) { return py::to_py(s.display_value(i)); });
}

py::Ref option_vec_to_py_list(const std::vector<std::optional<std::uint32_t>>& v) { return py::to_py(v); }
py::Ref option_vec_to_py_list(const std::vector<std::optional<std::int32_t>>& v) { return py::to_py(v); }

}  // namespace dizidoda::frame

namespace df = dizidoda::frame;

template <>
void dizidoda::py::define_class<df::PyDataFrame>(ClassBuilder<df::PyDataFrame>& c) {
  c.name("DataFrame");
  c.doc("(data=None)", "");
  c.constructor<&df::make>();
  c.method<&df::add_column>("add_column", "($self, name, data)", "Add a column of f64 values.");
  c.method<&df::add_string_column>("add_string_column", "($self, name, data)", "Add a column of string values.");
  c.method<&df::add_int_column>("add_int_column", "($self, name, data)", "Add a column of integer values.");
  c.method<&df::nrows>("nrows", "");
  c.method<&df::ncols>("ncols", "");
  c.method<&df::shape>("shape", "");
  c.method<&df::column_names>("column_names", "");
  c.method<&df::dtypes>("dtypes", "");
  c.method<&df::is_empty>("is_empty", "");
  c.method<&df::column>("column", "($self, name)", "Get a column's data as a list of floats.");
  df::add_column_str(c);
  c.method<&df::select>("select", "($self, columns)", "");
  c.method<&df::drop_columns>("drop_columns", "($self, columns)", "");
  c.method<&df::head>("head", "($self, n)", "");
  c.method<&df::tail>("tail", "($self, n)", "");
  c.method<&df::slice>("slice", "($self, offset, length)", "");
  c.method<&df::filter>("filter", "($self, mask)", "");
  c.method<&df::sort_values>("sort_values", "($self, by, ascending=True)", "");
  c.method<&df::groupby>("groupby", "($self, by)", "");
  c.method<&df::join>("join", "($self, other, on, how=\"inner\")", "");
  c.method<&df::pivot>("pivot", "($self, index, columns, values, agg_func)", "");
  c.method<&df::drop_nulls>("drop_nulls", "");
  c.method<&df::drop_nulls_subset>("drop_nulls_subset", "($self, columns)", "");
  c.method<&df::sql>("sql", "($self, query)", "");
  c.method<&df::to_tensor>("to_tensor", "Convert all f64 columns to a Tensor (nrows \u00d7 ncols).");
  c.method<&df::describe>("describe", "");
  df::add_column_helpers(c);
  c.method<&df::lazy>("lazy",
                      "Convert this DataFrame into a LazyFrame for deferred evaluation.\n\n"
                      "Operations on the LazyFrame are not executed until `collect()` is called.");
  c.repr<&df::repr>();
  c.slot(Py_mp_length, reinterpret_cast<void*>(&df::slot_len));  // __len__
  c.slot(Py_mp_subscript, reinterpret_cast<void*>(&df::slot_subscript));  // __getitem__
}
