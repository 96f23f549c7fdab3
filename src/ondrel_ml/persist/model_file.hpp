#pragma once
// The model file: a little-endian binary file holding one model's settings and
// fitted state after a header of the magic "ONDR", a 32-bit version (1), a
// 32-bit tag length and the tag (the model type's name). Fields follow in the
// model's own fixed order, with no names or counts between them.
//
// Both directions go through 8 KiB buffers so that the many 1- and 8-byte
// items do not each cost a system call. Every failure is an
// MlError::InvalidParameter: {"io", "file not found"} for a missing file,
// {"io", "I/O error"} for any other I/O failure (a short file included).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ondrel_ml/error.hpp"

namespace ondrel_ml::persist {

inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::size_t kBufferSize = 8192;

// An operating-system failure (errno) as the model file reports it.
MlError io_err(int os_error);
// The refusal of a file whose content contradicts itself.
MlError invalid_file();

class BinWriter {
 public:
  // Creates (or truncates) the file and puts the header into the buffer.
  static BinWriter create(const std::string& path, std::string_view model_type);
  BinWriter(BinWriter&& o) noexcept;
  BinWriter& operator=(BinWriter&&) = delete;
  // Writes out what is still buffered, ignoring any error, and closes the file.
  ~BinWriter();

  void write_bool(bool v);
  void write_usize(std::uint64_t v);
  // Every NaN is written as the one quiet NaN 7FF8000000000000.
  void write_f64(double v);
  void write_option_usize(const std::optional<std::uint64_t>& v);
  void write_option_float(const std::optional<double>& v);
  void write_option_vec_float(const std::optional<std::vector<double>>& v);
  // Writes the buffer out to the file.
  void flush();

 private:
  explicit BinWriter(int fd) : fd_(fd) {}
  void put(const unsigned char* bytes, std::size_t n);
  void put_u32(std::uint32_t v);
  void put_u64(std::uint64_t v);

  int fd_;
  std::size_t used_ = 0;
  std::array<unsigned char, kBufferSize> buf_;
};

class BinReader {
 public:
  // Opens the file and checks the header (magic, version, tag); the reader
  // is positioned at the first field.
  static BinReader open(const std::string& path, std::string_view model_type);
  BinReader(BinReader&& o) noexcept;
  BinReader& operator=(BinReader&&) = delete;
  ~BinReader();

  // Any byte but 0 reads as true.
  bool read_bool();
  std::uint64_t read_usize();
  double read_f64();
  std::optional<std::uint64_t> read_option_usize();
  std::optional<double> read_option_float();
  // A declared count is bounded by the bytes left in the file before anything
  // is reserved, so a damaged count fails with "I/O error" instead of
  // allocating what the file cannot hold.
  std::optional<std::vector<double>> read_option_vec_float();
  // A present vector of n values that the file ends with, exactly (flag,
  // count n, the values), or absent (nothing read) when the rest of the file
  // is anything else: an optional field that older files do not hold, among
  // the extra bytes a file may end with.
  std::optional<std::vector<double>> read_trailing_vec_float(std::uint64_t n);

 private:
  BinReader(int fd, std::uint64_t size) : fd_(fd), left_(size) {}
  void take(unsigned char* out, std::size_t n);
  std::uint32_t take_u32();
  std::uint64_t take_u64();
  // Fails with "I/O error" unless n more bytes can still be in the file.
  void require_left(std::uint64_t n) const;

  int fd_;
  std::uint64_t left_;  // bytes of the file not yet consumed (an upper bound)
  std::size_t pos_ = 0, end_ = 0;
  std::array<unsigned char, kBufferSize> buf_;
};

}  // namespace ondrel_ml::persist
