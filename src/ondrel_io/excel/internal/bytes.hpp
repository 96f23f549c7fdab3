#pragma once
// Little-endian fields of the binary workbook formats, read with every length
// checked against the bytes present.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "base/little_endian.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/excel/cell.hpp"

namespace ondrel_io::excel::internal {

class ByteReader {
 public:
  // `format` names the workbook kind in messages.
  ByteReader(std::span<const std::uint8_t> bytes, const char* format) noexcept : bytes_(bytes), format_(format) {}

  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }
  std::size_t position() const noexcept { return pos_; }
  bool at_end() const noexcept { return pos_ == bytes_.size(); }

  std::uint8_t u8() { return le<std::uint8_t>(); }
  std::uint16_t u16() { return le<std::uint16_t>(); }
  std::uint32_t u32() { return le<std::uint32_t>(); }
  std::uint64_t u64() { return le<std::uint64_t>(); }
  double f64() {
    const std::uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    need(n);
    const auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  void skip(std::size_t n) { (void)take(n); }

  [[noreturn]] void truncated() const { throw IoError::format(std::string(format_) + ": record truncated"); }

 private:
  void need(std::size_t n) const {
    if (n > remaining()) truncated();
  }
  template <class T>
  T le() {
    need(sizeof(T));
    const T v = base::load_le<T>(bytes_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  const char* format_;
};

// The number an RK value packs in 32 bits: a 30-bit integer or the high bits
// of a double, optionally divided by 100.
Cell rk_cell(std::uint32_t rk) noexcept;

// The error codes of the binary formats' error cells; false for an unknown one.
bool error_from_code(std::uint8_t code, CellError& out) noexcept;

}  // namespace ondrel_io::excel::internal
