/*
 * Cuts query text into tokens in one pass from left to right, and renders tokens for error texts.
 * Each turn of the main loop looks at one byte: blanks, quotes, comments and operators are handled
 * in the switch and continue the loop, while other bytes fall through to the number and word tests
 * and, failing those, to an error. Keywords and token names are tied to TokenKind by array
 * position, so those tables and the enum must change together.
 */
#include <array>
#include <charconv>
#include <cmath>

#include "base/cancel.hpp"
#include "base/escape.hpp"
#include "base/float_text.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_frame/sql/token.hpp"

namespace ondrel_frame::sql {

namespace {

// Indexed by the numeric value of the kind, so an entry out of order would put the wrong name in
// error texts.
constexpr std::array<std::string_view, 47> kNames = {
    "Select", "From",   "Where",  "Group", "By",      "Having", "Order", "Limit",
    "As",     "On",     "Join",   "Inner", "Left",    "Right",  "Outer", "And",
    "Or",     "Not",    "Asc",    "Desc",  "Null",    "Is",     "In",    "Sum",
    "Avg",    "Min",    "Max",    "Count", "Integer", "Float",  "StringLit", "Ident",
    "Star",   "Comma",  "Dot",    "LParen", "RParen", "Eq",     "NotEq", "Lt",
    "LtEq",   "Gt",     "GtEq",   "Plus",  "Minus",   "Slash",  "Eof",
};

// The 28 keywords in variant order: their upper-case spelling is the variant
// name in upper case.
constexpr std::array<std::string_view, 28> kKeywords = {
    "SELECT", "FROM", "WHERE", "GROUP", "BY",  "HAVING", "ORDER", "LIMIT", "AS",  "ON",
    "JOIN",   "INNER", "LEFT", "RIGHT", "OUTER", "AND",  "OR",    "NOT",   "ASC", "DESC",
    "NULL",   "IS",   "IN",    "SUM",   "AVG", "MIN",    "MAX",   "COUNT",
};

// Plain ASCII ranges do not depend on the locale, and bytes of multi-byte characters fall outside
// them. Such characters can therefore stand only inside quotes or comments.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_word(char c) { return is_word_start(c) || is_digit(c); }

[[noreturn]] void fail(std::string reason) { throw FrameError::invalid_value(std::move(reason)); }

// The whole UTF-8 sequence that starts at byte i; a malformed one reads as
// U+FFFD so that error texts stay valid UTF-8.
std::string_view char_at(std::string_view q, std::size_t i) {
  // The lead byte gives the length and each following byte must have the form 10xxxxxx. For C3 A9
  // the lead asks for two bytes, A9 fits, and both are returned.
  const auto b = static_cast<unsigned char>(q[i]);
  std::size_t len = 1;
  if (b < 0x80) return q.substr(i, 1);
  if ((b & 0xE0) == 0xC0) len = 2;
  else if ((b & 0xF0) == 0xE0) len = 3;
  else if ((b & 0xF8) == 0xF0) len = 4;
  else return "\xEF\xBF\xBD";
  // Checked before the loop, which would otherwise read past the end when the query stops inside a
  // character.
  if (i + len > q.size()) return "\xEF\xBF\xBD";
  for (std::size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(q[i + k]) & 0xC0) != 0x80) return "\xEF\xBF\xBD";
  return q.substr(i, len);
}

}  // namespace

std::string_view token_kind_name(TokenKind kind) noexcept {
  return kNames[static_cast<std::size_t>(kind)];
}

std::string Token::debug() const {
  std::string out(token_kind_name(kind));
  switch (kind) {
    case TokenKind::Integer: {
      // The longest int64, -9223372036854775808, takes 20 characters. to_chars writes no
      // terminator, so the end comes from r.ptr.
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, int_value());
      out += '(';
      out.append(buf, r.ptr);
      out += ')';
      break;
    }
    case TokenKind::Float:
      out += '(';
      base::float_text::append_debug(out, float_value());
      out += ')';
      break;
    case TokenKind::StringLit:
    case TokenKind::Ident:
      out += '(';
      base::escape::append_quoted(out, text());
      out += ')';
      break;
    default:
      break;
  }
  return out;
}

// Scans bytes: every delimiter and operator is ASCII, and in UTF-8 no byte of a
// multi-byte character equals an ASCII byte, so byte positions find the same
// tokens as character positions would.
std::vector<Token> tokenize(std::string_view q) {
  std::vector<Token> out;
  std::size_t i = 0;
  const std::size_t n = q.size();
  // Past the end it gives a NUL, which matches none of the characters tested for, so two-character
  // operators need no bounds check.
  auto peek = [&](std::size_t k) -> char { return i + k < n ? q[i + k] : '\0'; };
  // A query of megabytes takes a good part of a second to scan.
  base::CancelCounter cancel;
  while (i < n) {
    cancel.add();
    const char c = q[i];
    switch (c) {
      case '\t': case '\n': case '\f': case '\r': case ' ':
        ++i;
        continue;
      case '"':
      case '\'': {
        // The text runs to the next quote of the same kind, with no escapes; the other kind of
        // quote and line breaks are ordinary text.
        const std::size_t close = q.find(c, i + 1);
        if (close == std::string_view::npos)
          fail(c == '"' ? "unterminated quoted identifier" : "unterminated string literal");
        std::string text(q.substr(i + 1, close - i - 1));
        // Quoted identifiers skip the keyword lookup, so "order" in double quotes is an Ident and
        // can name a column.
        out.push_back(c == '"' ? Token::ident(std::move(text)) : Token::string_lit(std::move(text)));
        i = close + 1;
        continue;
      }
      case '-':
        if (peek(1) == '-') {
          const std::size_t lf = q.find('\n', i);
          // Stops on the line feed itself, which the blank case then consumes; a comment on the
          // last line runs to the end.
          i = lf == std::string_view::npos ? n : lf;
        } else {
          out.push_back(Token::simple(TokenKind::Minus));
          ++i;
        }
        continue;
      case '(': out.push_back(Token::simple(TokenKind::LParen)); ++i; continue;
      case ')': out.push_back(Token::simple(TokenKind::RParen)); ++i; continue;
      case '*': out.push_back(Token::simple(TokenKind::Star)); ++i; continue;
      case '+': out.push_back(Token::simple(TokenKind::Plus)); ++i; continue;
      case ',': out.push_back(Token::simple(TokenKind::Comma)); ++i; continue;
      case '.': out.push_back(Token::simple(TokenKind::Dot)); ++i; continue;
      case '/': out.push_back(Token::simple(TokenKind::Slash)); ++i; continue;
      case '=': out.push_back(Token::simple(TokenKind::Eq)); ++i; continue;
      case '!':
        // Leaves the switch, not the loop: a lone ! is neither digit nor word and ends at the
        // error below.
        if (peek(1) != '=') break;
        out.push_back(Token::simple(TokenKind::NotEq));
        i += 2;
        continue;
      case '<':
        if (peek(1) == '>') { out.push_back(Token::simple(TokenKind::NotEq)); i += 2; }
        else if (peek(1) == '=') { out.push_back(Token::simple(TokenKind::LtEq)); i += 2; }
        else { out.push_back(Token::simple(TokenKind::Lt)); ++i; }
        continue;
      case '>':
        if (peek(1) == '=') { out.push_back(Token::simple(TokenKind::GtEq)); i += 2; }
        else { out.push_back(Token::simple(TokenKind::Gt)); ++i; }
        continue;
      default:
        break;
    }
    if (is_digit(c)) {
      const std::size_t start = i;
      while (i < n && is_digit(q[i])) ++i;
      // The dot belongs to the number only when a digit follows. 1.5 is one Float, while 1.x gives
      // Integer, Dot and Ident, and .5 gives Dot and Integer.
      if (i + 1 < n && q[i] == '.' && is_digit(q[i + 1])) {
        ++i;
        while (i < n && is_digit(q[i])) ++i;
        const std::string_view text = q.substr(start, i - start);
        double v = 0.0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc::result_out_of_range) {
          // A digit run too long for a double reads as the nearest value:
          // infinity above the range, zero below it.
          const std::size_t point = text.find('.');
          // from_chars leaves v untouched when out of range, so the value is chosen here. A
          // nonzero digit before the point means at least 1, which can only be too large;
          // 0.000...1 with hundreds of zeros can only be too small.
          v = text.substr(0, point).find_first_not_of('0') != std::string_view::npos ? HUGE_VAL : 0.0;
        } else if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) {
          fail("invalid float literal: " + std::string(text));
        }
        out.push_back(Token::number(v));
      } else {
        const std::string_view text = q.substr(start, i - start);
        std::int64_t v = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        // A value above 9223372036854775807 is refused here rather than turned into a Float.
        if (r.ec != std::errc{} || r.ptr != text.data() + text.size())
          fail("invalid integer literal: " + std::string(text));
        out.push_back(Token::integer(v));
      }
      continue;
    }
    if (is_word_start(c)) {
      const std::size_t start = i;
      while (i < n && is_word(q[i])) ++i;
      // The whole word is taken before the lookup, so selection is an Ident and not SELECT with a
      // rest.
      const std::string_view word = q.substr(start, i - start);
      std::string upper(word);
      for (char& ch : upper)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      bool keyword = false;
      for (std::size_t k = 0; k < kKeywords.size(); ++k) {
        if (kKeywords[k] == upper) {
          // The index is the kind: SELECT at 0 is Select and COUNT at 27 is Count.
          out.push_back(Token::simple(static_cast<TokenKind>(k)));
          keyword = true;
          break;
        }
      }
      // Keeps the spelling of the query; the upper-case copy serves only the lookup.
      if (!keyword) out.push_back(Token::ident(std::string(word)));
      continue;
    }
    fail("unexpected character: '" + std::string(char_at(q, i)) + "'");
  }
  // Added even for an empty query, which the parser then reports as a missing Select.
  out.push_back(Token::simple(TokenKind::Eof));
  return out;
}

}  // namespace ondrel_frame::sql
