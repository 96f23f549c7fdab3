#pragma once
// Buffered file reading and writing over a descriptor, 8 KiB at a time, with
// failures as ImageError::IoError.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/file.hpp"

namespace virozi_dedor::io::stream {

inline constexpr std::size_t kBufferSize = 8192;

class Reader {
 public:
  explicit Reader(const std::string& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next byte, or -1 at the end of the file.
  int get() {
    if (pos_ < end_) return buf_[pos_++];
    return refill() ? buf_[pos_++] : -1;
  }
  // Gives back the byte get() just returned (once, right after it).
  void unget() { --pos_; }
  // Exactly n bytes into dst; a short file is "failed to fill whole buffer".
  void read_exact(std::uint8_t* dst, std::size_t n);
  // Reads and drops n bytes, with the same short-file error.
  void skip(std::uint64_t n);
  // A buffer of exactly n bytes read from the file. The size comes from the
  // file's own header, so it is checked against the bytes the file still
  // holds before anything of that size is allocated; when the file's size is
  // unknown, the buffer grows as the bytes arrive (see reserve_growing, which
  // names it `what`).
  std::vector<std::uint8_t> read_vector(std::uint64_t n, const std::string& what);
  // Whether n more bytes may exist: false only when the file is a regular
  // file holding fewer.
  bool may_hold(std::uint64_t n) const;
  // Whether the file's length is known (a regular file), so that a size its
  // header declares is checked against it before anything is allocated;
  // otherwise (a pipe, a device) buffers grow as the bytes arrive.
  bool size_known() const noexcept { return size_.has_value(); }
  // The offset in the file of the byte the next get() returns.
  std::uint64_t offset() const noexcept { return consumed_ - (end_ - pos_); }

 private:
  bool refill();
  std::size_t raw_read(std::uint8_t* dst, std::size_t n);

  int fd_ = -1;
  std::optional<std::uint64_t> size_;  // of a regular file
  std::uint64_t consumed_ = 0;         // bytes taken from the descriptor
  std::uint8_t buf_[kBufferSize];
  std::size_t pos_ = 0, end_ = 0;
};

class Writer {
 public:
  explicit Writer(const std::string& path);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void write(const std::uint8_t* src, std::size_t n);
  void write(const std::string& s) { write(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
  // Flushes and closes; a failure of either is an IoError, never silent.
  void close();

 private:
  void flush();
  void raw_write(const std::uint8_t* src, std::size_t n);

  int fd_ = -1;
  base::file::WriteOut out_{false};
  std::uint8_t buf_[kBufferSize];
  std::size_t len_ = 0;
};

[[noreturn]] void short_read();

// Makes room for `need` bytes in `out`, a buffer that is to end at `total`
// bytes and grows as the bytes arrive: the capacity at least doubles (from
// 64 MiB) and never passes `total`, and each new block is first asked of the
// memory budget, named `what`.
void reserve_growing(std::vector<std::uint8_t>& out, std::uint64_t need, std::uint64_t total, const std::string& what);

}  // namespace virozi_dedor::io::stream
