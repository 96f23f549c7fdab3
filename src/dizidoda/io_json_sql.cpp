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
using ondrel_io::json::JsonOrient;

namespace {

// An unknown name is refused before any file is touched.
std::optional<JsonOrient> orient_option(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  if (auto orient = ondrel_io::json::orient_from_name(*name)) return orient;
  py::raise(PyExc_ValueError, "orient must be 'records' or 'columns'");
}

py::Ref read_json(std::string path, std::optional<std::string> orient) {
  ondrel_io::json::JsonReaderBuilder reader;
  reader.orient = orient_option(orient).value_or(JsonOrient::Records);
  return frame::wrap_frame(reader.read_path(path));
}

void py_write_json(const PyDataFrame& df, std::string path, std::optional<std::string> orient,
                   std::optional<bool> pretty) {
  const ondrel_io::json::JsonWriteOptions options{orient_option(orient), pretty};
  const auto writer = options.builder();
  if (options.any_given()) return writer.write_path(path, df.df);
  // With no option named, a file that cannot be created reports the system's
  // text alone.
  const base::file::Opened f = os_text_only([&] { return ondrel_io::file::create_file(path); });
  writer.write(f.fd, df.df, f.replaced);
}

py::Ref read_sql(std::string query, std::string db_path) {
  ondrel_frame::DataFrame df = [&] {
    // The connection is closed before the table is wrapped, whatever the outcome.
    const auto db = ondrel_io::sql::sqlite::SqliteConnection::open(db_path);
    return db.read_sql(query);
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
