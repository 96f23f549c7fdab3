#pragma once
// Byte access for the HDF5 code. The input reads at absolute offsets (the
// format is a graph of addresses) through an 8 KiB window, and knows the
// file's size wherever it can be known, so that no address or length read
// from a file is trusted before it is compared with it. The output streams
// front to back through an 8 KiB buffer; large blocks go straight through.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ondrel_io/internal/buffered_output.hpp"

namespace ondrel_io::hdf5 {

class Hdf5Input {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Reads the descriptor and closes it at the end. The size of a regular
  // file is taken once; for pipes and devices it stays unknown.
  static Hdf5Input from_fd(int fd);
  // Reads the bytes in place; they must outlive the input.
  static Hdf5Input from_memory(std::span<const std::uint8_t> bytes);

  Hdf5Input(Hdf5Input&& other) noexcept;
  Hdf5Input& operator=(Hdf5Input&&) = delete;
  ~Hdf5Input();

  // Where the file's addresses count from (the superblock's position: a user
  // block may come before it); every offset below is taken from there.
  void set_base(std::uint64_t base) noexcept { base_ = base; }
  // The bytes from the base on.
  std::optional<std::uint64_t> size() const noexcept {
    if (!size_) return std::nullopt;
    return *size_ > base_ ? *size_ - base_ : 0;
  }
  // Exactly n bytes from `offset`; IoError "failed to fill whole buffer" when
  // the input ends first, the system's error when a read fails.
  void read_at(std::uint64_t offset, void* dst, std::size_t n);
  // n bytes from `offset`; nothing is allocated beyond what the input holds.
  std::string read_bytes(std::uint64_t offset, std::uint64_t n);
  // n little-endian f64 from `offset` (byte-swapped when `big_endian`),
  // written once into the result.
  std::vector<double> read_f64(std::uint64_t offset, std::size_t n, bool big_endian);

 private:
  Hdf5Input() = default;
  // Up to n bytes at `offset` straight from the file; 0 only at its end.
  std::size_t pread_some(std::uint64_t offset, void* dst, std::size_t n);
  void read_direct(std::uint64_t offset, void* dst, std::size_t n);

  int fd_ = -1;
  const std::uint8_t* memory_ = nullptr;
  std::optional<std::uint64_t> size_;  // the whole file's
  std::uint64_t base_ = 0;
  std::uint64_t window_offset_ = 0;
  std::size_t window_len_ = 0;
  std::unique_ptr<std::uint8_t[]> buf_;
};

// IoError "failed to fill whole buffer": the input ended, or cannot hold
// what an address or a length read from it promises.
[[noreturn]] void fail_short();

using Hdf5Output = ::ondrel_io::internal::BufferedOutput;

}  // namespace ondrel_io::hdf5
