// The `io` submodule: the file readers and writers as module-level functions.
// Each body converts its arguments, calls one reader or writer and wraps the
// table read; an IoError reaches Python as a plain OSError (errors.cpp).
#include <cstdint>
#include <optional>
#include <string>

#include "dizidoda/frame.hpp"
#include "dizidoda/io.hpp"
#include "dizidoda/py.hpp"
#include "ondrel_io/common.hpp"
#include "ondrel_io/csv/reader.hpp"
#include "ondrel_io/csv/writer.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/file.hpp"

namespace dizidoda::io {

using frame::PyDataFrame;
using ondrel_io::csv::CsvReaderBuilder;
using ondrel_io::csv::CsvWriterBuilder;

namespace {

py::Ref read_csv(std::string path, std::optional<std::string> delimiter, std::optional<bool> has_header,
                 std::optional<std::uint64_t> skip_rows, std::optional<std::uint64_t> max_rows) {
  CsvReaderBuilder opts;
  opts.delimiter = ondrel_io::common::first_byte_or(delimiter, ',');
  opts.has_header = has_header.value_or(true);
  opts.skip_rows = skip_rows.value_or(0);
  if (max_rows) opts.max_rows = *max_rows;
  return frame::wrap_frame(opts.read_path(path));
}

void py_write_csv(const PyDataFrame& df, std::string path, std::optional<std::string> delimiter,
                  std::optional<bool> write_header) {
  const ondrel_io::csv::CsvWriteOptions options{std::move(delimiter), write_header};
  const CsvWriterBuilder writer = options.builder();
  if (options.any_given()) return writer.write_path(path, df.df);
  // With no option named, a file that cannot be created reports the system's
  // text alone; refused options must never cost the caller an existing file.
  writer.validate();
  const base::file::Opened f = os_text_only([&] { return ondrel_io::file::create_file(path); });
  writer.write(f.fd, df.df, f.replaced);
}

}  // namespace

void register_module(py::Module& parent) {
  auto m = py::Module::submodule("io");
  m.add_function<&read_csv>("read_csv", "(path, delimiter=None, has_header=None, skip_rows=None, max_rows=None)",
                            "Read a CSV file into a DataFrame.\n\n"
                            "  df = od.io.read_csv(\"data.csv\")\n"
                            "  df = od.io.read_csv(\"data.csv\", delimiter=\";\", has_header=True)");
  m.add_function<&py_write_csv>("write_csv", "(df, path, delimiter=None, write_header=None)",
                                "Write a DataFrame to a CSV file.\n\n"
                                "  od.io.write_csv(df, \"output.csv\")");
  add_json_functions(m);
  add_parquet_functions(m);
  add_excel_functions(m);
  add_arrow_functions(m);
  add_sql_functions(m);
  add_npy_functions(m);
  add_hdf5_functions(m);
  add_orc_functions(m);
  add_avro_functions(m);
  parent.attach(std::move(m));
}

}  // namespace dizidoda::io
