// The JSON reader on arbitrary bytes, in both orientations: the bytes go
// through a memory file and the reader's own path (UTF-8 check, parser, depth
// limit, mapping to columns). A read either gives a table whose columns all
// have its row count or throws IoError (FrameError for columns the table
// refuses); anything else (a crash, a sanitizer report, another exception) is
// a finding. A table read is written back as JSON and must read again to the
// same shape.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/memory.hpp"
#include "memory_file.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/json/reader.hpp"
#include "ondrel_io/json/writer.hpp"

namespace {

namespace js = ondrel_io::json;

// Records of a table without rows are an empty array, which reads back
// without columns; only tables with rows are compared in that orientation.
void round_trip(const ondrel_frame::DataFrame& df, js::JsonOrient orient) {
  if (orient == js::JsonOrient::Records && df.nrows() == 0) return;
  static const std::string path = "/dev/shm/fuzz_json_reader_" + std::to_string(::getpid()) + ".json";
  js::JsonWriterBuilder writer;
  writer.orient = orient;
  try {
    writer.write_path(path, df);
  } catch (const ondrel_io::IoError&) {
    return;  // a table the writer refuses (a type JSON cannot hold)
  }
  js::JsonReaderBuilder reader;
  reader.orient = orient;
  try {
    if (reader.read_path(path).shape() != df.shape()) std::abort();
  } catch (const ondrel_io::IoError&) {
    std::abort();  // our own file must read
  }
}

void read(const std::string& path, js::JsonOrient orient) {
  js::JsonReaderBuilder reader;
  reader.orient = orient;
  try {
    const ondrel_frame::DataFrame df = reader.read_path(path);
    for (const auto& c : df.columns())
      if (c->len() != df.nrows()) std::abort();
    round_trip(df, orient);
  } catch (const ondrel_io::IoError&) {
  } catch (const ondrel_frame::FrameError&) {
  } catch (const base::MemoryLimit&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::cap_memory_budget(std::uint64_t{1} << 30);  // below libFuzzer's malloc limit
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::MemoryFile file;
  file.write_all(data, size);
  read(file.path, js::JsonOrient::Records);
  read(file.path, js::JsonOrient::Columns);
  return 0;
}
