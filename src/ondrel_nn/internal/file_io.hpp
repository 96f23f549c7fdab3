#pragma once
// Buffered file access for the weight and safetensors files: 8 KiB buffers,
// with transfers of a buffer's size or more passing straight to the system in
// pieces (base::file::write_pieces). Failures are returned as false; each
// format turns them into its own error. Ctrl-C between two pieces, or while
// an open, a read or a write waits (a pipe), throws base::Cancelled.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.hpp"

namespace ondrel_nn::internal {

inline constexpr std::size_t kFileBuffer = 8 * 1024;

class FileWriter {
 public:
  // Creates or truncates the file; ok() tells whether that worked.
  explicit FileWriter(const std::string& path);
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();

  bool ok() const noexcept { return fd_ >= 0; }
  bool write(const void* bytes, std::size_t n);
  // Writes what the buffer holds and closes the file.
  bool finish();
  // `what` failed, with the cause the system gave for the failure of create,
  // write or finish, as the other writers name it: "write error: No space
  // left on device (os error 28)". `what` alone when the system gave none.
  std::string failure(std::string_view what) const;

 private:
  explicit FileWriter(const base::file::Opened& f);
  bool write_through(const char* p, std::size_t n);
  int fd_;
  int os_error_ = 0;  // errno of the last failure
  base::file::WriteOut out_;
  std::vector<char> buf_;
};

class FileReader {
 public:
  explicit FileReader(const std::string& path);
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  bool ok() const noexcept { return fd_ >= 0; }
  // Exactly n bytes, or false when the file ends first or a read fails.
  bool read(void* out, std::size_t n);
  // Whether n more bytes could still be in the file: always true when the
  // file's size is unknown (not a regular file), so callers that allocate
  // for n bytes also grow step by step (read_into).
  bool may_hold(std::uint64_t n) const noexcept;
  bool size_known() const noexcept { return remaining_.has_value(); }
  // Exactly count elements into out. A count read from the file never
  // reserves more than the file still holds: without a known size the
  // vector grows with the bytes that actually arrive.
  template <class T>
  bool read_array(std::vector<T>& out, std::uint64_t count);

 private:
  explicit FileReader(const base::file::Opened& f);
  std::size_t fill(char* out, std::size_t n);
  int fd_;
  std::optional<std::uint64_t> remaining_;  // bytes left, for a regular file
  std::vector<char> buf_;
  std::size_t pos_ = 0, end_ = 0;
};

// Elements read as stored (the files are little-endian, like the hosts the
// library builds for).
template <class T>
bool FileReader::read_array(std::vector<T>& out, std::uint64_t count) {
  if (count > UINT64_MAX / sizeof(T) || !may_hold(count * sizeof(T))) return false;
  if (remaining_) {
    out.resize(static_cast<std::size_t>(count));
    return read(out.data(), static_cast<std::size_t>(count) * sizeof(T));
  }
  constexpr std::size_t kStep = (std::size_t{1} << 20) / sizeof(T);
  out.clear();
  while (out.size() < count) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, count - out.size()));
    const std::size_t at = out.size();
    out.resize(at + n);
    if (!read(out.data() + at, n * sizeof(T))) return false;
  }
  return true;
}

}  // namespace ondrel_nn::internal
