// The `io` submodule: the file readers and writers as module-level functions.
// Each body converts its arguments, calls one reader or writer and wraps the
// table read; every IoError reaches Python as a plain OSError.
#include <cstdint>
#include <optional>
#include <string>

#include "dizidoda/frame.hpp"
#include "dizidoda/io.hpp"
#include "dizidoda/py.hpp"
#include "ondrel_io/csv/reader.hpp"
#include "ondrel_io/csv/writer.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/file.hpp"

namespace dizidoda::io {

using frame::PyDataFrame;
using ondrel_io::IoError;
using ondrel_io::csv::CsvReaderBuilder;
using ondrel_io::csv::CsvWriterBuilder;

namespace {

// Exactly OSError with the display text as its only argument: a subclass such
// as FileNotFoundError would promise an errno and a file name that the
// library's error does not carry through.
void io_err(const IoError& e) { py::raise(PyExc_OSError, e.what()); }

// The first byte of the text; the default for an absent or empty one.
std::uint8_t byte_option(const std::optional<std::string>& s, std::uint8_t fallback) {
  return s && !s->empty() ? static_cast<std::uint8_t>((*s)[0]) : fallback;
}

py::Ref read_csv(const py::Args& a) {
  auto path = py::arg<std::string>(a, 0);
  auto delimiter = py::arg<std::optional<std::string>>(a, 1);
  auto has_header = py::arg<std::optional<bool>>(a, 2);
  auto skip_rows = py::arg<std::optional<std::uint64_t>>(a, 3);
  auto max_rows = py::arg<std::optional<std::uint64_t>>(a, 4);
  CsvReaderBuilder opts;
  opts.delimiter = byte_option(delimiter, ',');
  opts.has_header = has_header.value_or(true);
  opts.skip_rows = skip_rows.value_or(0);
  if (max_rows) opts.max_rows = *max_rows;
  return frame::wrap_frame(opts.read_path(path));
}

void py_write_csv(const py::Args& a) {
  auto df = py::borrow_arg<PyDataFrame>(a, 0);
  auto path = py::arg<std::string>(a, 1);
  auto delimiter = py::arg<std::optional<std::string>>(a, 2);
  auto write_header = py::arg<std::optional<bool>>(a, 3);
  CsvWriterBuilder opts;
  if (!delimiter && !write_header) {
    // Refused options must never cost the caller an existing file.
    opts.validate();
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
  opts.delimiter = byte_option(delimiter, ',');
  opts.write_header = write_header.value_or(true);
  opts.write_path(path, df->df);
}

}  // namespace

void register_module(py::Module& parent) {
  frame::register_errors();
  py::map_error<IoError, io_err>();
  auto m = py::Module::submodule("io");
  m.add_function<&read_csv>("read_csv", "(path, delimiter=None, has_header=None, skip_rows=None, max_rows=None)",
                            "Read a CSV file into a DataFrame.\n\n"
                            "  df = od.io.read_csv(\"data.csv\")\n"
                            "  df = od.io.read_csv(\"data.csv\", delimiter=\";\", has_header=True)");
  m.add_function<&py_write_csv>("write_csv", "(df, path, delimiter=None, write_header=None)",
                                "Write a DataFrame to a CSV file.\n\n"
                                "  od.io.write_csv(df, \"output.csv\")");
  add_json_functions(m);
  add_sql_functions(m);
  parent.attach(std::move(m));
}

}  // namespace dizidoda::io
