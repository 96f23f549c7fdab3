#pragma once
// The tokens of the query language.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ondrel_frame::sql {

// Declaration order is fixed: it numbers the variants 0 to 46.
enum class TokenKind : std::uint8_t {
  Select, From, Where, Group, By, Having, Order, Limit, As, On, Join, Inner, Left, Right, Outer,
  And, Or, Not, Asc, Desc, Null, Is, In, Sum, Avg, Min, Max, Count,
  Integer, Float, StringLit, Ident,
  Star, Comma, Dot, LParen, RParen, Eq, NotEq, Lt, LtEq, Gt, GtEq, Plus, Minus, Slash,
  Eof,
};

// The variant name ("Select", "RParen", "Eof").
std::string_view token_kind_name(TokenKind kind) noexcept;

struct Token {
  TokenKind kind = TokenKind::Eof;
  // Integer: int64; Float: double; StringLit and Ident: the text; else nothing.
  std::variant<std::monostate, std::int64_t, double, std::string> payload;

  static Token simple(TokenKind k) { return Token{k, std::monostate{}}; }
  static Token integer(std::int64_t v) { return Token{TokenKind::Integer, v}; }
  static Token number(double v) { return Token{TokenKind::Float, v}; }
  static Token string_lit(std::string s) { return Token{TokenKind::StringLit, std::move(s)}; }
  static Token ident(std::string s) { return Token{TokenKind::Ident, std::move(s)}; }

  std::int64_t int_value() const { return std::get<std::int64_t>(payload); }
  double float_value() const { return std::get<double>(payload); }
  const std::string& text() const { return std::get<std::string>(payload); }

  // Structural rendering used in error texts: From, Integer(42), Ident("b").
  std::string debug() const;

  friend bool operator==(const Token&, const Token&) = default;
};

// Splits one query into tokens, always ending with exactly one Eof.
// Throws FrameError::InvalidValue on the first character that starts no token.
std::vector<Token> tokenize(std::string_view query);

}  // namespace ondrel_frame::sql
