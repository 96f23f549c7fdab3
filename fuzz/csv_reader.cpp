// The CSV reader on arbitrary bytes and options. The bytes go through a
// memory file and the same path as a file on disk (read_path), so the
// buffered line reader, the UTF-8 check, the splitter, the type inference
// and the column builders all see them. A read either gives a table or
// throws IoError; anything else (a crash, a sanitizer report, an internal
// fault escaping as an exception) is a finding.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ondrel_io/csv/reader.hpp"
#include "ondrel_io/error.hpp"

namespace {

using ondrel_io::csv::CsvReaderBuilder;

constexpr ondrel_io::common::ColumnType kTypes[] = {
    ondrel_io::common::ColumnType::Int, ondrel_io::common::ColumnType::Float,
    ondrel_io::common::ColumnType::Bool, ondrel_io::common::ColumnType::Str,
};

// One memory file for the whole run, rewritten for every input.
struct MemoryFile {
  int fd = memfd_create("fuzz_csv", 0);
  std::string path = "/proc/self/fd/" + std::to_string(fd);

  void write_all(const std::string& bytes) const {
    if (fd < 0 || ftruncate(fd, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
};

CsvReaderBuilder options_from(FuzzedDataProvider& in) {
  CsvReaderBuilder o;
  // Mostly the usual bytes, sometimes any byte (non-ASCII ones are refused).
  constexpr std::uint8_t kDelimiters[] = {',', ';', '\t', '|', '"', '\n'};
  o.delimiter = in.ConsumeBool() ? in.PickValueInArray(kDelimiters) : in.ConsumeIntegral<std::uint8_t>();
  if (in.ConsumeBool()) o.quote = in.ConsumeIntegral<std::uint8_t>();
  o.has_header = in.ConsumeBool();
  o.skip_rows = in.ConsumeIntegralInRange<std::size_t>(0, 3);
  if (in.ConsumeBool()) o.max_rows = in.ConsumeIntegralInRange<std::size_t>(0, 5);
  if (in.ConsumeBool()) o.comment = in.ConsumeIntegral<std::uint8_t>();
  o.trim = in.ConsumeBool();
  if (in.ConsumeBool()) o.null_values.push_back(in.ConsumeRandomLengthString(4));
  if (in.ConsumeBool()) o.dtypes.emplace_back(in.ConsumeRandomLengthString(4), in.PickValueInArray(kTypes));
  if (in.ConsumeBool()) o.column_names = std::vector<std::string>{in.ConsumeRandomLengthString(4), "b"};
  o.infer_rows = in.ConsumeIntegralInRange<std::size_t>(0, 4);
  return o;
}

void read(const CsvReaderBuilder& options, const std::string& path) {
  try {
    const auto df = options.read_path(path);
    (void)df.to_string();
  } catch (const ondrel_io::IoError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const MemoryFile file;
  // A plain file is read with the default options, as a user would read it;
  // an input that starts with a zero byte draws its options from its last
  // bytes and is read with those.
  if (size > 0 && data[0] == 0) {
    FuzzedDataProvider in(data + 1, size - 1);
    const CsvReaderBuilder options = options_from(in);
    file.write_all(in.ConsumeRemainingBytesAsString());
    read(options, file.path);
  } else {
    file.write_all(std::string(reinterpret_cast<const char*>(data), size));
    read(CsvReaderBuilder{}, file.path);
  }
  return 0;
}
