// The `io` functions for JSON files and SQLite queries. Each body converts its
// arguments, calls one reader or writer and wraps the table read.
#include <optional>
#include <string>

#include "dizidoda/frame.hpp"
#include "dizidoda/io.hpp"
#include "dizidoda/py.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/file.hpp"
#include "ondrel_io/json/reader.hpp"
#include "ondrel_io/json/writer.hpp"
#include "ondrel_io/sql/sqlite.hpp"

namespace dizidoda::io {

using frame::PyDataFrame;
using ondrel_io::IoError;
using ondrel_io::json::JsonOrient;

namespace {

// Exact, case-sensitive names; refused before any file is touched.
JsonOrient orient_option(const std::optional<std::string>& s) {
  if (!s) return JsonOrient::Records;
  if (*s == "records") return JsonOrient::Records;
  if (*s == "columns") return JsonOrient::Columns;
  py::raise(PyExc_ValueError, "orient must be 'records' or 'columns'");
}

py::Ref read_json(const py::Args& a) {
  auto path = py::arg<std::string>(a, 0);
  auto orient = py::arg<std::optional<std::string>>(a, 1);
  ondrel_io::json::JsonReaderBuilder opts;
  opts.orient = orient_option(orient);
  return frame::wrap_frame(opts.read_path(path));
}

void py_write_json(const py::Args& a) {
  auto df = py::borrow_arg<PyDataFrame>(a, 0);
  auto path = py::arg<std::string>(a, 1);
  auto orient = py::arg<std::optional<std::string>>(a, 2);
  auto pretty = py::arg<std::optional<bool>>(a, 3);
  ondrel_io::json::JsonWriterBuilder opts;
  opts.orient = orient_option(orient);
  if (!orient && !pretty) {
    int fd;
    try {
      fd = ondrel_io::file::create_for_writing(path);
    } catch (const IoError& e) {
      // Created here rather than by the writer: the system's text alone.
      py::raise(PyExc_OSError, e.message());
    }
    opts.write(fd, df->df);
    return;
  }
  opts.pretty = pretty.value_or(false);
  opts.write_path(path, df->df);
}

py::Ref read_sql(const py::Args& a) {
  auto query = py::arg<std::string>(a, 0);
  auto db_path = py::arg<std::string>(a, 1);
  ondrel_frame::DataFrame df = [&] {
    // The connection is closed before the table is wrapped, whatever the outcome.
    auto conn = ondrel_io::sql::sqlite::SqliteConnection::open(db_path);
    return conn.read_sql(query);
  }();
  return frame::wrap_frame(std::move(df));
}

}  // namespace

void add_json_functions(py::Module& m) {
  m.add_function<&read_json>("read_json", "(path, orient=None)",
                             "Read a JSON file into a DataFrame.\n\n"
                             "  df = od.io.read_json(\"data.json\")\n"
                             "  df = od.io.read_json(\"data.json\", orient=\"columns\")");
  m.add_function<&py_write_json>("write_json", "(df, path, orient=None, pretty=None)",
                                 "Write a DataFrame to a JSON file.\n\n"
                                 "  od.io.write_json(df, \"output.json\")\n"
                                 "  od.io.write_json(df, \"output.json\", orient=\"columns\", pretty=True)");
}

void add_sql_functions(py::Module& m) {
  m.add_function<&read_sql>("read_sql", "(query, db_path)",
                            "Execute a SQL query against a SQLite database and return the results\n"
                            "as a DataFrame.\n\n"
                            "  df = od.io.read_sql(\"SELECT * FROM users\", \"data.db\")");
}

}  // namespace dizidoda::io
