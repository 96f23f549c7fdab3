#pragma once
// The input of the Parquet and Arrow IPC readers, and the output of the writers.
#include <arrow/buffer.h>
#include <arrow/io/file.h>
#include <arrow/io/interfaces.h>
#include <arrow/io/memory.h>
#include <arrow/util/io_util.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "base/cancel.hpp"
#include "base/file.hpp"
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

// A descriptor open for writing as an Arrow output stream that owns it (and
// closes it on every path). The bytes go to the system in pieces
// (base::file::write_pieces) with a Ctrl-C check between two pieces, answered
// as a Cancelled status because Arrow's code must not be unwound through
// (arrow_status::fail turns it back into base::Cancelled; the stream then refuses every later write). A
// file that the open truncated is handed to the disk as it goes
// (base::file::WriteOut).
class FdOutputStream final : public arrow::io::OutputStream {
 public:
  explicit FdOutputStream(const base::file::Opened& f) noexcept : fd_(f.fd), out_(f.replaced) {}
  FdOutputStream(const FdOutputStream&) = delete;
  FdOutputStream& operator=(const FdOutputStream&) = delete;
  ~FdOutputStream() override {
    if (fd_ >= 0) ::close(fd_);
  }

  arrow::Status Close() override {
    if (fd_ < 0) return arrow::Status::OK();
    const int fd = std::exchange(fd_, -1);
    // The descriptor is closed even when the system reports EINTR.
    if (::close(fd) != 0 && errno != EINTR) return arrow::internal::IOErrorFromErrno(errno, "error closing file");
    return arrow::Status::OK();
  }
  bool closed() const override { return fd_ < 0; }
  arrow::Result<std::int64_t> Tell() const override {
    if (fd_ < 0) return arrow::Status::Invalid("Operation on closed file");
    return static_cast<std::int64_t>(out_.written());
  }
  arrow::Status Write(const void* data, std::int64_t nbytes) override {
    if (fd_ < 0) return arrow::Status::Invalid("Operation on closed file");
    if (cancelled_) return arrow::Status::Cancelled("the call was interrupted");
    if (nbytes <= 0) return arrow::Status::OK();
    const base::file::WriteResult r = base::file::write_pieces(fd_, data, static_cast<std::size_t>(nbytes), out_);
    switch (r.outcome) {
      case base::file::WriteResult::all: break;
      case base::file::WriteResult::cancelled:
        cancelled_ = true;
        return arrow::Status::Cancelled("the call was interrupted");
      case base::file::WriteResult::took_nothing:
        return arrow::Status::IOError("Error writing bytes to file: the system took no bytes");
      case base::file::WriteResult::failed:
        return arrow::internal::IOErrorFromErrno(r.os_error, "Error writing bytes to file");
    }
    return arrow::Status::OK();
  }

 private:
  int fd_;
  base::file::WriteOut out_;
  bool cancelled_ = false;
};

inline std::shared_ptr<FdOutputStream> open_output(const base::file::Opened& f) {
  return std::make_shared<FdOutputStream>(f);
}

}  // namespace ondrel_io::arrow_input
