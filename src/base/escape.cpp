#include "base/escape.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace base::escape {
namespace {

// Characters that the quoted form writes as \u{...}: general categories of
// control, format, surrogate, private-use, unassigned and separators (the
// ordinary blank excepted), and the grapheme extenders, which would otherwise
// combine with the quote or the preceding escape.
bool needs_unicode_escape(UChar32 c) {
  if (c == ' ') return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

void append_unicode_escape(std::string& out, std::uint32_t c) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, c, 16);
  out += "\\u{";
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
  out += '}';
}

// Python's own escapes: two, four or eight lower-case hex digits.
void append_python_escape(std::string& out, std::uint32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  int digits = 8;
  if (c < 0x100) {
    out += "\\x";
    digits = 2;
  } else if (c < 0x10000) {
    out += "\\u";
    digits = 4;
  } else {
    out += "\\U";
  }
  for (int k = digits - 1; k >= 0; --k) out += kHex[(c >> (4 * k)) & 0xf];
}

bool python_needs_escape(UChar32 c) {
  if (c == ' ') return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// Calls `ascii(byte, next)` for each ASCII byte (`next` the index after it)
// and `other(c, bytes)` for each other sequence, with c negative for an
// ill-formed one. One code point at a time: ICU's offsets are 32-bit, so each
// step sees at most the four bytes a sequence can span.
template <class Ascii, class Other>
void each_code_point(std::string_view s, Ascii ascii, Other other) {
  const auto* q = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t len = s.size();
  std::size_t i = 0;
  while (i < len) {
    if (q[i] < 0x80) {
      ascii(q[i], i + 1);
      ++i;
      continue;
    }
    const std::int32_t window = static_cast<std::int32_t>(std::min<std::size_t>(len - i, 4));
    std::int32_t k = 0;
    UChar32 c;
    U8_NEXT(q + i, k, window, c);
    other(c, s.substr(i, static_cast<std::size_t>(k)));
    i += static_cast<std::size_t>(k);
  }
}

}  // namespace

void append_python_literal(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  each_code_point(
      s,
      [&](std::uint8_t b, std::size_t next) {
        switch (b) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\t': out += "\\t"; break;
          case '\r': out += "\\r"; break;
          case '\n': out += "\\n"; break;
          case '\0':
            out += (next < s.size() && s[next] >= '0' && s[next] <= '7') ? "\\x00" : "\\0";
            break;
          default:
            if (b < 0x20 || b == 0x7f) append_python_escape(out, b);
            else out += static_cast<char>(b);
        }
      },
      [&](UChar32 c, std::string_view bytes) {
        if (c < 0) append_python_escape(out, 0xfffd);
        else if (python_needs_escape(c)) append_python_escape(out, static_cast<std::uint32_t>(c));
        else out += bytes;
      });
  out += '"';
}

void append_xml(std::string& out, std::string_view s, XmlApostrophe apostrophe) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  out.reserve(out.size() + s.size());
  each_code_point(
      s,
      [&](std::uint8_t b, std::size_t) {
        switch (b) {
          case '&': out += "&amp;"; break;
          case '<': out += "&lt;"; break;
          case '>': out += "&gt;"; break;
          case '"': out += "&quot;"; break;
          case '\'':
            if (apostrophe == XmlApostrophe::Escape) out += "&apos;";
            else out += '\'';
            break;
          default:
            if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') out += kReplacement;
            else out += static_cast<char>(b);
        }
      },
      // U8_NEXT reads an encoded surrogate as ill-formed.
      [&](UChar32 c, std::string_view bytes) {
        if (c < 0 || c == 0xFFFE || c == 0xFFFF) out += kReplacement;
        else out += bytes;
      });
}

void append_quoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(s.size(), INT32_MAX));
  // Strings longer than 2 GiB are split so that ICU's 32-bit offsets suffice.
  std::size_t base = 0;
  while (base < s.size()) {
    const std::int32_t len = static_cast<std::int32_t>(std::min<std::size_t>(s.size() - base, n));
    const std::uint8_t* q = p + base;
    std::int32_t i = 0;
    while (i < len) {
      const std::uint8_t b = q[i];
      if (b < 0x80) {
        ++i;
        switch (b) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\t': out += "\\t"; break;
          case '\r': out += "\\r"; break;
          case '\n': out += "\\n"; break;
          case '\0': out += "\\0"; break;
          default:
            if (b < 0x20 || b == 0x7f) append_unicode_escape(out, b);
            else out += static_cast<char>(b);
        }
        continue;
      }
      const std::int32_t start = i;
      UChar32 c;
      U8_NEXT(q, i, len, c);
      // An ill-formed sequence reads as the replacement character.
      if (c < 0) {
        append_unicode_escape(out, 0xfffd);
      } else if (needs_unicode_escape(c)) {
        append_unicode_escape(out, static_cast<std::uint32_t>(c));
      } else {
        out.append(reinterpret_cast<const char*>(q + start), static_cast<std::size_t>(i - start));
      }
    }
    base += static_cast<std::size_t>(len);
  }
  out += '"';
}

std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

}  // namespace base::escape
