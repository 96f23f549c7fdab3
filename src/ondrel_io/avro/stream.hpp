#pragma once
// Buffered byte input and output for the Avro container code. The input knows
// how many bytes remain wherever that can be known (a regular file, a block of
// memory), so that no length read from a file is trusted beyond them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ondrel_io/internal/buffered_output.hpp"

namespace ondrel_io::avro {

class AvroInput {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Reads the descriptor through an 8 KiB buffer and closes it at the end.
  static AvroInput from_fd(int fd);
  // Reads the bytes in place; they must outlive the input.
  static AvroInput from_memory(std::span<const std::uint8_t> bytes);

  AvroInput(AvroInput&& other) noexcept;
  AvroInput& operator=(AvroInput&&) = delete;
  ~AvroInput();

  // The next byte, or -1 when none can be read: failure() then says why.
  // Ctrl-C during a read that waits (a pipe) throws base::Cancelled.
  int get() {
    if (cur_ != end_) return *cur_++;
    return refill() ? *cur_++ : -1;
  }
  // Exactly n bytes into dst, or false (failure() says why).
  bool read_exact(void* dst, std::size_t n);
  // Bytes left before the end, when known (not for pipes and devices).
  std::optional<std::uint64_t> remaining() const noexcept;
  // Whether the last failed read met the end of the input, not an I/O error.
  bool at_end() const noexcept { return failure_errno_ == 0; }
  // The text of the last failure: "failed to fill whole buffer" at the end of
  // the input, else the system's error.
  std::string failure() const;

 private:
  AvroInput() = default;
  bool refill();

  int fd_ = -1;
  bool memory_ = false;
  std::optional<std::uint64_t> size_;  // total bytes, when known
  std::uint64_t consumed_ = 0;         // bytes before the buffer window
  const std::uint8_t* cur_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  const std::uint8_t* begin_ = nullptr;
  int failure_errno_ = 0;
  std::unique_ptr<std::uint8_t[]> buf_;
};

using AvroOutput = ::ondrel_io::internal::BufferedOutput;

}  // namespace ondrel_io::avro
