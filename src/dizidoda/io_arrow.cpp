// The `io` functions for Parquet and Arrow IPC files. The library opens and
// creates the files, so a file that cannot be opened or created reports
// "I/O error: " and the system's text.
#include <string>

#include "dizidoda/frame.hpp"
#include "dizidoda/io.hpp"
#include "dizidoda/py.hpp"
#include "ondrel_io/arrow/ipc.hpp"
#include "ondrel_io/arrow/parquet.hpp"
#include "ondrel_io/file.hpp"

namespace dizidoda::io {

using frame::PyDataFrame;

namespace {

// The path is opened before the reader's read_file runs, so a failed open ends the call before the
// Parquet reader sees a file. The builder is default-constructed, and Python callers have no way
// to pass read options through this function.
py::Ref read_parquet(std::string path) {
  return frame::wrap_frame(ondrel_io::parquet::ParquetReaderBuilder{}.read_file(ondrel_io::file::open_for_reading(path)));
}

void py_write_parquet(const PyDataFrame& df, std::string path) { ondrel_io::parquet::write_parquet(df.df, path); }

// Same shape as read_parquet, except that the Arrow IPC reader is a free function taking the
// opened file directly, with no builder in between.
py::Ref read_arrow(std::string path) {
  return frame::wrap_frame(ondrel_io::ipc::read_arrow_file(ondrel_io::file::open_for_reading(path)));
}

void py_write_arrow(const PyDataFrame& df, std::string path) { ondrel_io::ipc::write_arrow_file(df.df, path); }

}  // namespace

// Parquet and Arrow have separate registration steps although they share this source, because
// register_module in io.cpp places add_excel_functions between the two calls. Merging them would
// change the order of the submodule's function table.
void add_parquet_functions(py::Module& m) {
  m.add_function<&read_parquet>("read_parquet", "(path)",
                                "Read a Parquet file into a DataFrame.\n\n"
                                "  df = od.io.read_parquet(\"data.parquet\")");
  m.add_function<&py_write_parquet>("write_parquet", "(df, path)",
                                    "Write a DataFrame to a Parquet file.\n\n"
                                    "  od.io.write_parquet(df, \"output.parquet\")");
}

// Runs after the Excel step; the library function of the same purpose is reached by its qualified
// name, so write_arrow is the Python name alone.
void add_arrow_functions(py::Module& m) {
  m.add_function<&read_arrow>("read_arrow", "(path)",
                              "Read an Arrow IPC file into a DataFrame.\n\n"
                              "  df = od.io.read_arrow(\"data.arrow\")");
  m.add_function<&py_write_arrow>("write_arrow", "(df, path)",
                                  "Write a DataFrame to an Arrow IPC file.\n\n"
                                  "  od.io.write_arrow(df, \"output.arrow\")");
}

}  // namespace dizidoda::io
