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
//
// A save truncates the file and rewrites it in place: the file keeps its
// inode, links, owner, permissions and attributes, and a file the open
// refuses (one the caller may not write) fails the save with the open's
// error. A save that fails or that Ctrl-C stops part-way leaves the file
// empty, which no load accepts, where a cut file might load (a file may end
// with extra bytes, and a model's last field may be one that older files
// lack). A path that is not a regular file (a FIFO, a device) is written as
// it is and never emptied.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/file.hpp"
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
  // A writer destroyed before finish() belongs to a save that failed or was
  // stopped: it writes nothing more and empties its file (see abandon).
  ~BinWriter();

  void write_bool(bool v);
  void write_usize(std::uint64_t v);
  // Every NaN is written as the one quiet NaN 7FF8000000000000.
  void write_f64(double v);
  void write_option_usize(const std::optional<std::uint64_t>& v);
  void write_option_float(const std::optional<double>& v);
  void write_option_vec_float(const std::optional<std::vector<double>>& v);
  // Writes out the buffer, asks the host a last time and closes the file,
  // reporting a failed close: the save's last step. A Ctrl-C that came before
  // the close abandons the save.
  void finish();

 private:
  BinWriter(int fd, bool regular, bool replaced) : fd_(fd), regular_(regular), out_(replaced) {}
  void put(const unsigned char* bytes, std::size_t n);
  void put_u32(std::uint32_t v);
  void put_u64(std::uint64_t v);
  void flush();
  // Closes the file of an unfinished save without writing the buffer; a
  // regular file is emptied first. Throws nothing: it runs while an error
  // unwinds.
  void abandon() noexcept;

  int fd_;
  bool regular_;  // the file written is a regular file
  base::file::WriteOut out_;
  // Asks the host once per write piece of bytes: a vector of tens of millions
  // of values is one long loop of 8-byte items.
  base::CancelCounter cancel_{base::file::kWritePiece};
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
