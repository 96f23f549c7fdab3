#pragma once
// Character classes and UTF-8 stepping of the library's word rule, white
// space and per-character lower-casing. ASCII is answered from tables; other
// characters ask ICU (kept out of this header).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ondrel_nlp::chars {

namespace detail {

enum : std::uint8_t { kWord = 1, kSpace = 2 };

constexpr std::array<std::uint8_t, 128> ascii_classes() {
  std::array<std::uint8_t, 128> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = kWord;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kWord;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kWord;
  for (int c : {'\t', '\n', '\v', '\f', '\r', ' '}) t[c] = kSpace;
  return t;
}
inline constexpr std::array<std::uint8_t, 128> kAscii = ascii_classes();

bool is_word_above_ascii(char32_t c) noexcept;
bool is_space_above_ascii(char32_t c) noexcept;

}  // namespace detail

// Replaces an ill-formed sequence when decoding; it is neither a word
// character nor white space.
inline constexpr char32_t kReplacement = 0xFFFD;

// The character starting at byte i (i < s.size()); i moves past it. An
// ill-formed sequence counts as one character and decodes as kReplacement.
char32_t decode_slow(std::string_view s, std::size_t& i) noexcept;
inline char32_t decode(std::string_view s, std::size_t& i) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  return decode_slow(s, i);
}

// Letters and digits: ASCII alphanumerics, and above ASCII the Alphabetic
// property or a number category (Nd, Nl, No).
inline bool is_word(char32_t c) noexcept {
  return c < 0x80 ? (detail::kAscii[c] & detail::kWord) != 0 : detail::is_word_above_ascii(c);
}
// The White_Space property.
inline bool is_space(char32_t c) noexcept {
  return c < 0x80 ? (detail::kAscii[c] & detail::kSpace) != 0 : detail::is_space_above_ascii(c);
}

// The Unicode Uppercase property.
bool is_upper(char32_t c) noexcept;

// The first character of c's lower-case mapping.
char32_t lower_first(char32_t c) noexcept;

// Appends the UTF-8 form of c.
void append_utf8(std::string& out, char32_t c);

// Whether every byte of s is ASCII.
bool is_ascii(std::string_view s) noexcept;

// Appends s lower-cased; s must be ASCII.
inline void append_ascii_lower(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.resize(at + s.size());
  char* o = out.data() + at;
  for (char c : s) *o++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

}  // namespace ondrel_nlp::chars
