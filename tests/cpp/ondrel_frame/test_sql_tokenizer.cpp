/*
 * Checks the SQL tokenizer through its debug texts. One table pairs queries with the rendered
 * token list, Eof included, and a second pairs refused queries with the full exception text. Both
 * run as parameterized suites, so a new case is one more row and needs no new test body. The plain
 * tests after them build inputs that do not fit a table, such as huge literals and very long
 * queries, and check the escaping in Token::debug directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ondrel_frame/error.hpp"
#include "ondrel_frame/sql/token.hpp"
#include "../case_names.hpp"

namespace {

using ondrel_frame::FrameError;
using ondrel_frame::sql::Token;
using ondrel_frame::sql::TokenKind;
using ondrel_frame::sql::tokenize;

// Renders a token list as the debug texts joined by blanks, Eof included.
std::string render(const std::vector<Token>& tokens) {
  std::string out;
  for (const Token& t : tokens) {
    if (!out.empty()) out += ' ';
    out += t.debug();
  }
  return out;
}

// Turns the expected failure into its message, so that a table row can compare it as text. A query
// that is accepted yields "<no error>", which matches no expected message and so fails the
// comparison. The kind check does not end the test, so a wrong kind and a wrong text are both
// reported.
std::string error_of(std::string_view query) {
  try {
    tokenize(query);
  } catch (const FrameError& e) {
    EXPECT_EQ(e.kind(), FrameError::Kind::InvalidValue);
    return e.what();
  }
  return "<no error>";
}

struct Case {
  const char* query;
  const char* tokens;
};

class Tokenize : public ::testing::TestWithParam<Case> {};

TEST_P(Tokenize, ProducesTokens) {
  EXPECT_EQ(render(tokenize(GetParam().query)), GetParam().tokens) << GetParam().query;
}

// Keywords match in any letter case, while identifiers keep their spelling. A number takes at most
// one fraction, and a dot belongs to it only with a digit right behind: "1.2.3" gives Float(1.2),
// Dot, Integer(3), and "1..2" keeps both dots apart. A minus is a token of its own, so "-5" is
// Minus, Integer(5), but two in a row start a comment that runs to the end of the line, which is
// why "--5" adds nothing. A doubled quote ends one literal and starts the next.
INSTANTIATE_TEST_SUITE_P(
    Queries, Tokenize,
    ::testing::Values(
        Case{"", "Eof"}, Case{"  \t\r\n\f ", "Eof"}, Case{"-- only a comment", "Eof"},
        Case{"SELECT * FROM t", "Select Star From Ident(\"t\") Eof"},
        Case{"select Select SELECT", "Select Select Select Eof"},
        Case{"SELECTED _from from1", "Ident(\"SELECTED\") Ident(\"_from\") Ident(\"from1\") Eof"},
        Case{"where group by having order limit as on join inner left right outer and or not asc desc "
             "null is in sum avg min max count",
             "Where Group By Having Order Limit As On Join Inner Left Right Outer And Or Not Asc Desc "
             "Null Is In Sum Avg Min Max Count Eof"},
        Case{"TRUE false distinct", "Ident(\"TRUE\") Ident(\"false\") Ident(\"distinct\") Eof"},
        Case{"a.b t.*", "Ident(\"a\") Dot Ident(\"b\") Ident(\"t\") Dot Star Eof"},
        Case{"\"Order Date\" \"order\" \"\"",
             "Ident(\"Order Date\") Ident(\"order\") Ident(\"\") Eof"},
        Case{"'x -- y'", "StringLit(\"x -- y\") Eof"},
        Case{"'it''s'", "StringLit(\"it\") StringLit(\"s\") Eof"},
        Case{"x<>1 x!=1", "Ident(\"x\") NotEq Integer(1) Ident(\"x\") NotEq Integer(1) Eof"},
        Case{"x< >1", "Ident(\"x\") Lt Gt Integer(1) Eof"},
        Case{"<= >= < > = == + - * /", "LtEq GtEq Lt Gt Eq Eq Eq Plus Minus Star Slash Eof"},
        Case{"(,)", "LParen Comma RParen Eof"},
        Case{"1..2", "Integer(1) Dot Dot Integer(2) Eof"},
        Case{"1.2.3", "Float(1.2) Dot Integer(3) Eof"},
        Case{"1. .5", "Integer(1) Dot Dot Integer(5) Eof"},
        Case{"1e5 007", "Integer(1) Ident(\"e5\") Integer(7) Eof"},
        Case{"2.5 1.0 10000000000000000.0 0.00001", "Float(2.5) Float(1.0) Float(1e16) Float(1e-5) Eof"},
        Case{"9223372036854775807", "Integer(9223372036854775807) Eof"},
        Case{"-5 --5", "Minus Integer(5) Eof"},
        Case{"a -- note\nb", "Ident(\"a\") Ident(\"b\") Eof"},
        Case{"a\tb\fc\rd", "Ident(\"a\") Ident(\"b\") Ident(\"c\") Ident(\"d\") Eof"},
        Case{"'caf\xC3\xA9' \"\xC3\xA9\"", "StringLit(\"caf\xC3\xA9\") Ident(\"\xC3\xA9\") Eof"},
        Case{"'a\"b\\c\td'", "StringLit(\"a\\\"b\\\\c\\td\") Eof"}),
    case_names::by([](const Case& c) { return c.query; }));

struct ErrorCase {
  const char* query;
  const char* message;
};

class TokenizeError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(TokenizeError, Fails) { EXPECT_EQ(error_of(GetParam().query), GetParam().message); }

// A valid multi-byte character is reported whole, while a stray or cut-off byte such as FF appears
// as U+FFFD (EF BF BD). Since the sign is a separate token, 9223372036854775808 is refused even
// though its negative would fit in 64 bits. The literal "a\xC2\xA0" "b" is split because b is a
// hex digit and would otherwise join the escape.
INSTANTIATE_TEST_SUITE_P(
    Queries, TokenizeError,
    ::testing::Values(
        ErrorCase{"SELECT * FROM t;", "invalid value: unexpected character: ';'"},
        ErrorCase{"a % b", "invalid value: unexpected character: '%'"},
        ErrorCase{"a\vb", "invalid value: unexpected character: '\v'"},
        ErrorCase{"x = 1 !", "invalid value: unexpected character: '!'"},
        ErrorCase{"x ! = 1", "invalid value: unexpected character: '!'"},
        ErrorCase{"caf\xC3\xA9", "invalid value: unexpected character: '\xC3\xA9'"},
        ErrorCase{"a\xC2\xA0" "b", "invalid value: unexpected character: '\xC2\xA0'"},
        ErrorCase{"a \xFF b", "invalid value: unexpected character: '\xEF\xBF\xBD'"},
        ErrorCase{"a \xC3", "invalid value: unexpected character: '\xEF\xBF\xBD'"},
        ErrorCase{"SELECT 'abc", "invalid value: unterminated string literal"},
        ErrorCase{"SELECT \"abc", "invalid value: unterminated quoted identifier"},
        ErrorCase{"'", "invalid value: unterminated string literal"},
        ErrorCase{"9223372036854775808", "invalid value: invalid integer literal: 9223372036854775808"},
        ErrorCase{"123456789012345678901234567890123456789",
                  "invalid value: invalid integer literal: 123456789012345678901234567890123456789"}),
    case_names::by([](const ErrorCase& c) { return c.query; }));

// 400 nines are close to 1e400, beyond the largest double of about 1.8e308, so the value is
// infinity. The second text is 1e-401, far below the smallest subnormal, and reads as zero.
// Neither is an error, unlike an integer that is out of range.
TEST(Tokenize, HugeFloatLiteralsReadAsNearestDouble) {
  const std::string big = std::string(400, '9') + ".5";
  const auto tokens = tokenize(big);
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].debug(), "Float(inf)");
  const std::string tiny = "0." + std::string(400, '0') + "1";
  EXPECT_EQ(tokenize(tiny)[0].debug(), "Float(0.0)");
}

TEST(Tokenize, EofOnlyAtTheEnd) {
  const auto tokens = tokenize("SELECT a, b FROM t WHERE a >= 1.5");
  // Must stop the test here, since back() on an empty vector is undefined.
  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(tokens.back().kind, TokenKind::Eof);
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) EXPECT_NE(tokens[i].kind, TokenKind::Eof);
}

TEST(Tokenize, LongHostileInputDoesNotBreak) {
  // Deep parentheses are only tokens here; the parser judges their depth.
  const std::string deep(100000, '(');
  EXPECT_EQ(tokenize(deep).size(), 100001u);
  // The count has to be odd: the first 100,000 quotes pair up into 50,000 empty literals, and the
  // last one opens a literal that never ends.
  const std::string quotes(100001, '\'');
  EXPECT_EQ(error_of(quotes), "invalid value: unterminated string literal");
}

TEST(TokenDebug, EscapesControlCharacters) {
  // The length 6 is passed because the text holds a zero byte; without it the string would end
  // after "a".
  EXPECT_EQ(Token::ident(std::string("a\0b\r\n\x01", 6)).debug(), "Ident(\"a\\0b\\r\\n\\u{1}\")");
  EXPECT_EQ(Token::number(-0.0).debug(), "Float(-0.0)");
  EXPECT_EQ(Token::integer(-42).debug(), "Integer(-42)");
}

}  // namespace
