/*
 * Converts code points, UTF-16 and Latin-1 to UTF-8, appending to the caller's string. Both buffer
 * conversions pass each code point through append_utf8, which alone decides the byte length and
 * replaces what UTF-8 cannot carry.
 */
#include "ondrel_io/excel/internal/text.hpp"

#include <cstdint>

#include "base/little_endian.hpp"

namespace ondrel_io::excel::internal {

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // The lead byte holds the top bits and each later byte six more: U+00E9 becomes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void append_utf16le(std::string& out, const std::uint8_t* p, std::size_t units) {
  for (std::size_t i = 0; i < units; ++i) {
    char32_t u = base::load_le<std::uint16_t>(p + 2 * i);
    // The bound on i + 1 keeps the look-ahead inside the buffer when a high surrogate is the last
    // unit.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t lo = base::load_le<std::uint16_t>(p + 2 * i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. Only a completed pair skips the
        // second unit; otherwise that unit is decoded on its own next.
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    append_utf8(out, u);
  }
}

void append_latin1(std::string& out, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) append_utf8(out, p[i]);
}

}  // namespace ondrel_io::excel::internal
