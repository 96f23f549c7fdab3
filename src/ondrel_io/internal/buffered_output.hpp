#pragma once
// A buffered byte output to a file descriptor (through an 8 KiB buffer) or to
// a string in memory, shared by the container writers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/file.hpp"

namespace ondrel_io::internal {

class BufferedOutput {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Writes to the descriptor through the buffer; what is still buffered when
  // the output goes away is flushed on a best-effort basis, then the
  // descriptor is closed. `replaced`: the open truncated a file that was
  // there (base::file::Opened::replaced).
  static BufferedOutput to_fd(int fd, bool replaced = false);
  // Appends to `sink`, which must outlive the output.
  static BufferedOutput to_memory(std::string& sink);

  BufferedOutput(BufferedOutput&& other) noexcept;
  BufferedOutput& operator=(BufferedOutput&&) = delete;
  ~BufferedOutput();

  // Throw IoError (the system's error) when the descriptor refuses bytes.
  void write(const void* src, std::size_t n);
  void write(std::string_view s) { write(s.data(), s.size()); }
  void flush();

 private:
  BufferedOutput() = default;
  void write_all(const std::uint8_t* p, std::size_t n);

  int fd_ = -1;
  base::file::WriteOut out_{false};
  std::string* sink_ = nullptr;
  std::size_t len_ = 0;
  std::unique_ptr<std::uint8_t[]> buf_;
};

}  // namespace ondrel_io::internal
