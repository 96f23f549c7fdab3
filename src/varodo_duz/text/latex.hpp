#pragma once
// Dollar-sign label markup: mathematics between dollar signs split into typed
// segments (italic runs, raised and lowered groups, symbols, fractions).
// Parsing never fails: anything unbalanced is kept literally.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varodo_duz::latex {

struct Plain {
  std::string text;
};
struct Italic {
  std::string text;
};
struct Superscript {
  std::string text;
};
struct Subscript {
  std::string text;
};
struct Symbol {
  char32_t ch;
};
struct Fraction {
  std::string numerator;
  std::string denominator;
};

using LatexSegment = std::variant<Plain, Italic, Superscript, Subscript, Symbol, Fraction>;

// True when the text holds at least two dollar signs.
bool contains_math(std::string_view text);

// The segments of a text, in text order.
std::vector<LatexSegment> parse(std::string_view text);

// Over a text decoded to Unicode scalar values. Both advance `pos`.
// The contents of a brace group after optional spaces, or one character.
std::u32string read_braced_group(const std::u32string& chars, std::size_t& pos);
// The contents of a brace group at `pos`, or the one character there, or
// nothing at the end.
std::u32string read_group_or_char(const std::u32string& chars, std::size_t& pos);

// The UTF-8 form of one scalar value, appended.
void append_utf8(std::string& out, char32_t c);

}  // namespace varodo_duz::latex
