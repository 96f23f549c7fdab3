#pragma once
// How a text file starts: the byte-order mark a reader drops, and what a
// reader says about bytes that are not UTF-8 (a compressed file, or where the
// first invalid sequence lies).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ondrel_io/error.hpp"

namespace ondrel_io::internal {

// The UTF-8 encoding of U+FEFF, which spreadsheet exports put first.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Whether a file's first bytes are gzip's magic number.
inline bool is_gzip_magic(std::string_view first) noexcept { return first.starts_with("\x1F\x8B"); }

// The index of the first byte of `bytes` that does not begin a well-formed
// UTF-8 sequence (no overlong forms, surrogates or code points above
// U+10FFFF); bytes.size() when all of them are well-formed.
inline std::size_t first_invalid_utf8(std::string_view bytes) noexcept {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned c = at(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (bytes.size() - i < n) return i;
    if (at(i + 1) < lo || at(i + 1) > hi) return i;
    for (std::size_t k = 2; k < n; ++k) {
      if ((at(i + k) & 0xC0) != 0x80) return i;
    }
    i += n;
  }
  return bytes.size();
}

// The error for text that is not UTF-8. `text` is a stretch of the file that
// holds an invalid sequence, starting `origin` bytes into the file; `gzip`
// tells that the file starts with gzip's magic number.
inline IoError invalid_utf8(std::string_view text, std::uint64_t origin, bool gzip) {
  std::string message = "stream did not contain valid UTF-8";
  if (gzip) {
    message += ": the file is gzip-compressed (it starts with the gzip magic bytes 1f 8b)";
  } else {
    message += ": invalid byte sequence at byte offset " + std::to_string(origin + first_invalid_utf8(text));
  }
  return IoError::io_other(std::move(message));
}

}  // namespace ondrel_io::internal
