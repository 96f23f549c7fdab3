// The `io` functions for Avro container files. The bindings open and create
// the files themselves, so a file that cannot be opened or created reports
// the system's text alone, without the "I/O error: " prefix.
#include <string>
#include <utility>

#include "dizidoda/frame.hpp"
#include "dizidoda/io.hpp"
#include "dizidoda/py.hpp"
#include "ondrel_io/avro/reader.hpp"
#include "ondrel_io/avro/stream.hpp"
#include "ondrel_io/avro/writer.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/file.hpp"

namespace dizidoda::io {

using frame::PyDataFrame;
using ondrel_io::avro::AvroInput;
using ondrel_io::avro::AvroOutput;

namespace {

py::Ref read_avro(std::string path) {
  AvroInput in = AvroInput::from_fd(os_text_only([&] { return ondrel_io::file::open_for_reading(path); }));
  return frame::wrap_frame(ondrel_io::avro::read_avro(in));
}

void py_write_avro(const PyDataFrame& df, std::string path) {
  const base::file::Opened f = os_text_only([&] { return ondrel_io::file::create_file(path); });
  AvroOutput out = AvroOutput::to_fd(f.fd, f.replaced);
  ondrel_io::avro::write_avro(out, df.df);
  os_text_only([&] { out.flush(); });
}

}  // namespace

void add_avro_functions(py::Module& m) {
  m.add_function<&read_avro>("read_avro", "(path)",
                             "Read an Avro container file into a DataFrame.\n\n"
                             "  df = od.io.read_avro(\"data.avro\")");
  m.add_function<&py_write_avro>("write_avro", "(df, path)",
                                 "Write a DataFrame to an Avro container file.\n\n"
                                 "  od.io.write_avro(df, \"output.avro\")");
}

}  // namespace dizidoda::io
