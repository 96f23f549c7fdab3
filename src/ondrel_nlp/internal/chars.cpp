/*
 * Answers through ICU the character questions that the ASCII tables cannot, and converts between
 * UTF-8 bytes and code points. The inline functions of the header handle ASCII themselves and call
 * in here for the rest.
 */
#include "ondrel_nlp/internal/chars.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstring>

namespace ondrel_nlp::chars {

namespace detail {

bool is_word_above_ascii(char32_t c) noexcept {
  const auto cp = static_cast<UChar32>(c);
  // The number categories checked afterwards add characters that are not Alphabetic, such as
  // superscript two (U+00B2).
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_space_above_ascii(char32_t c) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

}  // namespace detail

char32_t decode_slow(std::string_view s, std::size_t& i) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  auto at = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  // Moves at past the sequence it read and sets c negative when that is ill-formed, so a decoding
  // loop still advances. The bytes C3 A9 at i = 0 give U+00E9 and leave i at 2.
  U8_NEXT(p, at, n, c);
  i = static_cast<std::size_t>(at);
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

char32_t lower_first(char32_t c) noexcept {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  // The simple mapping is the first character of the full one: the only
  // unconditional one-to-many lower-case mapping (U+0130) starts with its
  // simple mapping, plain i.
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::uint8_t buf[4];
  std::int32_t len = 0;
  [[maybe_unused]] UBool error = false;  // a scalar value always fits in four bytes
  U8_APPEND(buf, len, 4, static_cast<UChar32>(c), error);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

bool is_ascii(std::string_view s) noexcept {
  const char* p = s.data();
  std::size_t n = s.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    // Copying into w avoids an unaligned read. The mask picks the top bit of each of the eight
    // bytes, so byte order does not matter.
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  // Checks the tail: for 11 bytes, the last three.
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) & 0x80) return false;
  return true;
}

bool is_upper(char32_t c) noexcept { return u_isUUppercase(static_cast<UChar32>(c)) != 0; }

}  // namespace ondrel_nlp::chars
