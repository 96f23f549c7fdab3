// The `io` functions for ORC files. Both failures to open or create the file
// come through the library, with the "I/O error: " prefix.
#include <string>

#include "dizidoda/frame.hpp"
#include "dizidoda/io.hpp"
#include "dizidoda/py.hpp"
#include "ondrel_io/orc/reader.hpp"
#include "ondrel_io/orc/writer.hpp"

namespace dizidoda::io {

using frame::PyDataFrame;

namespace {

py::Ref read_orc(std::string path) { return frame::wrap_frame(ondrel_io::orc::read_orc_path(path)); }

void py_write_orc(const PyDataFrame& df, std::string path) {
  ondrel_io::orc::write_orc_with_options(df.df, path, ondrel_io::orc::OrcWriteOptions{});
}

}  // namespace

void add_orc_functions(py::Module& m) {
  m.add_function<&read_orc>("read_orc", "(path)",
                            "Read an ORC file into a DataFrame.\n\n"
                            "  df = od.io.read_orc(\"data.orc\")");
  m.add_function<&py_write_orc>("write_orc", "(df, path)",
                                "Write a DataFrame to an ORC file.\n\n"
                                "  od.io.write_orc(df, \"output.orc\")");
}

}  // namespace dizidoda::io
