// The Parquet and Arrow IPC readers on arbitrary bytes. A read either gives a
// table or throws IoError; anything else (a crash, a sanitizer report, another
// exception) is a finding. A table read is written back as an Arrow IPC file
// and must read again to the same shape.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/memory.hpp"
#include "ondrel_io/arrow/ipc.hpp"
#include "ondrel_io/arrow/parquet.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/file.hpp"

namespace {

// The bytes as an open file (the readers take a descriptor).
int memory_file(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("fuzz", 0);
  if (fd < 0) std::abort();
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::write(fd, data + at, size - at);
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  return fd;
}

void round_trip(const ondrel_frame::DataFrame& df) {
  if (df.ncols() == 0) return;  // a table without columns cannot be written
  static const std::string path = "/dev/shm/fuzz_arrow_files_" + std::to_string(::getpid()) + ".arrow";
  try {
    ondrel_io::ipc::write_arrow_file(df, path);
    const auto back = ondrel_io::ipc::read_arrow_file(ondrel_io::file::open_for_reading(path));
    if (back.shape() != df.shape()) std::abort();
  } catch (const ondrel_io::IoError&) {
    std::abort();  // our own file must read
  }
}

}  // namespace

// A hostile file may ask Arrow for petabytes; the allocation then fails and
// Arrow reports it (a MemoryLimit here) instead of the sanitizer stopping.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Arrow's own allocator under the sanitizer's would hide its reports.
  ::setenv("ARROW_DEFAULT_MEMORY_POOL", "system", 1);
  base::cap_memory_budget(std::uint64_t{1} << 30);  // below libFuzzer's malloc limit
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    round_trip(ondrel_io::parquet::ParquetReaderBuilder{}.read_file(memory_file(data, size)));
  } catch (const ondrel_io::IoError&) {
  } catch (const base::MemoryLimit&) {
  }
  try {
    round_trip(ondrel_io::ipc::read_arrow_file(memory_file(data, size)));
  } catch (const ondrel_io::IoError&) {
  } catch (const base::MemoryLimit&) {
  }
  return 0;
}
