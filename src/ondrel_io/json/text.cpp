#include "ondrel_io/json/text.hpp"

#include <charconv>
#include <cstring>

#include "base/utf8.hpp"
#include "ondrel_io/common.hpp"
#include "ondrel_io/error.hpp"

namespace ondrel_io::json::text {

void append_double(std::string& out, double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  const std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  out.append(buf, n);
  // Integral doubles below the exponent threshold come out as bare digits,
  // which a reader would take for an integer.
  if (std::memchr(buf, '.', n) == nullptr && std::memchr(buf, 'e', n) == nullptr) out += ".0";
}

namespace {

// Bytes that a JSON string cannot hold as they are, plus the first byte of
// every multi-byte sequence (checked as UTF-8 on the slow path).
constexpr bool needs_care(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

[[noreturn]] void invalid_utf8(std::string_view s, std::size_t at) {
  static const char* hex = "0123456789ABCDEF";
  const auto b = static_cast<unsigned char>(s[at]);
  std::string msg = "invalid UTF-8 byte at index " + std::to_string(at) + ": 0x";
  msg += hex[b >> 4];
  msg += hex[b & 15];
  throw IoError::json(std::move(msg));
}

// Length of the well-formed UTF-8 sequence starting at s[i], 0 if there is none.
std::size_t utf8_length(std::string_view s, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (c < 0xC2 || c > 0xF4 || i + n > s.size()) return 0;
  return base::utf8::is_valid(s.substr(i, n)) ? n : 0;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!needs_care(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_length(s, i);
      if (n == 0) invalid_utf8(s, i);
      i += n;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace ondrel_io::json::text
