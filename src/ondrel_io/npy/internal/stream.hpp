#pragma once
// Buffered file access for the NPY and NPZ code: an 8 KiB input that knows how
// many bytes the file still holds, so that no length read from a file is
// trusted before it is compared with them, and that can read a deflated
// archive member as its inflated bytes; and an 8 KiB output that counts what
// it has written.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/file.hpp"
#include "base/little_endian.hpp"

namespace ondrel_io::npy::internal {

inline constexpr std::size_t kBufferSize = 8192;

// IoError "failed to fill whole buffer": the input ended, or cannot hold what
// a length read from it promises; the second form names the archive member
// whose bytes ran out, as "(entry: NAME)" after the text.
[[noreturn]] void fail_short();
[[noreturn]] void fail_short(const std::string& member);

class Input {
 public:
  // Opens the file for reading (IoError on failure). The size of a regular
  // file is taken once; for pipes and devices it stays unknown and reads run
  // until the data end.
  explicit Input(const std::string& path);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  std::optional<std::uint64_t> size() const noexcept { return size_; }
  std::uint64_t position() const noexcept { return pos_; }
  // Bytes between the read position and the end of the window: the file's end
  // or, inside an archive member, the member's end. Unknown without a size.
  std::optional<std::uint64_t> remaining() const noexcept;

  // Restricts reads to the next n bytes, the archive member `member`; a read
  // that runs out inside the window names the member. clear_window() lifts it.
  void window(std::uint64_t n, std::string member);
  // Reads from here on inflate the raw deflate stream held in the next
  // `compressed` bytes, and the window is the `inflated` bytes its member
  // declares: positions count inflated bytes from 0, and a stream that ends
  // before the window does is a short input. `member` names the member in
  // that refusal and in the refusal of damaged data. Ends with
  // clear_window(); seek() after it.
  void inflate_window(std::uint64_t compressed, std::uint64_t inflated, std::string member);
  void clear_window() noexcept;
  // fail_short(), naming the member while a window is open.
  [[noreturn]] void fail_short() const;

  // Exactly n bytes, or fail_short() when the window ends first.
  void read_exact(void* dst, std::size_t n);
  // n bytes as a string; the allocation never exceeds what the input holds.
  std::string read_bytes(std::uint64_t n);
  // Absolute position in the file; drops the buffered bytes and ends any window.
  void seek(std::uint64_t offset);
  // Reads at an absolute offset without moving the read position.
  void read_at(std::uint64_t offset, void* dst, std::size_t n);

 private:
  // Up to n bytes into dst straight from the file; 0 only at the file's end.
  std::size_t read_some(void* dst, std::size_t n);

  class Inflater;
  int fd_ = -1;
  std::unique_ptr<Inflater> inflater_;  // while a deflated member is read
  std::optional<std::uint64_t> size_;
  std::optional<std::uint64_t> end_;
  std::optional<std::string> member_;  // the member the window holds
  std::uint64_t pos_ = 0;  // logical read position
  std::size_t buf_begin_ = 0, buf_end_ = 0;
  unsigned char buf_[kBufferSize];
};

class Output {
 public:
  // Creates or truncates the file (IoError on failure).
  explicit Output(const std::string& path);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Bytes handed to the output so far: the offset the next byte lands at.
  std::uint64_t position() const noexcept { return pos_; }
  void write(const void* src, std::size_t n);
  void write(const std::string& s) { write(s.data(), s.size()); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  // Everything buffered reaches the file; a failure is an IoError.
  void flush();
  // Whether bytes already handed over can be rewritten in place (a regular
  // file, not a pipe or a device).
  bool can_patch() const noexcept { return can_patch_; }
  // Rewrites the 4 bytes at `offset` (below position()) as v, little-endian.
  void patch_u32(std::uint64_t offset, std::uint32_t v);

 private:
  void write_all(const unsigned char* p, std::size_t n);

  int fd_ = -1;
  base::file::WriteOut out_{false};
  bool can_patch_ = false;
  std::uint64_t pos_ = 0;
  std::size_t len_ = 0;
  unsigned char buf_[kBufferSize];
};

// Little-endian fields of a byte buffer.
inline std::uint16_t le16(const unsigned char* p) noexcept { return base::load_le<std::uint16_t>(p); }
inline std::uint32_t le32(const unsigned char* p) noexcept { return base::load_le<std::uint32_t>(p); }

}  // namespace ondrel_io::npy::internal
