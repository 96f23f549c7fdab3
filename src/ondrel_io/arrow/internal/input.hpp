#pragma once
// The input of the Parquet and Arrow IPC readers.
#include <arrow/buffer.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "base/memory.hpp"
#include "ondrel_io/arrow/internal/status.hpp"
#include "ondrel_io/error.hpp"

namespace ondrel_io::arrow_input {

// A read-only mapping of a whole file, unmapped with its last slice.
class MappedBuffer final : public arrow::Buffer {
 public:
  MappedBuffer(const void* p, std::int64_t size) : arrow::Buffer(static_cast<const std::uint8_t*>(p), size) {}
  ~MappedBuffer() override { ::munmap(const_cast<std::uint8_t*>(data()), static_cast<std::size_t>(size())); }
};

// The file behind `fd`, which this takes over (closed on every path). A
// regular file is mapped, so that the readers' arrays are views of it and the
// conversion into the table is the one copy of its bytes; anything else is
// read through the descriptor. A directory is refused as the system refuses
// to read one.
inline std::shared_ptr<arrow::io::RandomAccessFile> open_input(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    throw IoError::os(e);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw IoError::os(EISDIR);
  }
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    const int e = errno;
    ::close(fd);
    if (p == MAP_FAILED && e == ENOMEM) {
      // No room left in the address space for the file's mapping.
      throw base::MemoryLimit("a mapping of a file of " + std::to_string(st.st_size) +
                              " bytes does not fit in memory");
    }
    if (p == MAP_FAILED) throw IoError::os(e);
    return std::make_shared<arrow::io::BufferReader>(std::make_shared<MappedBuffer>(p, st.st_size));
  }
  auto file = arrow::io::ReadableFile::Open(fd);
  if (!file.ok()) ::close(fd);
  return arrow_status::value(std::move(file));
}

// The rows to size the columns for: what the file claims, but never more
// than its bytes spread over its columns, so that a hostile count cannot make
// the reader set aside memory the data does not fill (the columns still grow
// past the hint when the data is there).
inline std::int64_t row_hint(std::int64_t claimed, std::int64_t file_bytes, int columns) {
  return std::max<std::int64_t>(0, std::min(claimed, file_bytes / std::max(columns, 1)));
}

// A descriptor open for writing as an Arrow output stream that owns it.
inline std::shared_ptr<arrow::io::FileOutputStream> open_output(int fd) {
  auto file = arrow::io::FileOutputStream::Open(fd);
  if (!file.ok()) ::close(fd);
  return arrow_status::value(std::move(file));
}

}  // namespace ondrel_io::arrow_input
