/*
 * Checks both directions between numbers and cell text. Display must give the shortest digits that
 * identify the value, without an exponent, and parse_number must accept a strict grammar and
 * return nothing for other input. The parsing tables are split because NaN never compares equal to
 * itself and needs its own check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ondrel_frame/series/text.hpp"

namespace text = ondrel_frame::series::text;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

// The sign of zero is kept but the sign of NaN is dropped. The smallest positive double prints as
// 323 zeros after the point and then a 5, so the text can be far longer than the digits it
// carries.
TEST(CellText, FloatsArePositionalShortestDigits) {
  const std::vector<std::pair<double, std::string>> table = {
      {1.0, "1"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {1e-7, "0.0000001"},
      {0.0001, "0.0001"},
      {0.0, "0"},
      {-0.0, "-0"},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const auto& [v, want] : table) EXPECT_EQ(text::display(v), want) << v;
  // An f32 shows the shortest digits of its own width.
  EXPECT_EQ(text::display(0.1f), "0.1");
  // Widening the float keeps its exact value, which lies further from 0.1 than the nearest double
  // does, so more digits are needed.
  EXPECT_EQ(text::display(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(text::display(16777216.0f), "16777216");
}

TEST(CellText, Integers) {
  // An 8-bit integer must print as a number, not as a character.
  EXPECT_EQ(text::display(std::int8_t{-128}), "-128");
  EXPECT_EQ(text::display(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(text::display(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(text::display(std::uint8_t{1}), "1");
}

TEST(NumberSyntax, AcceptsOnlyTheStrictForm) {
  // Out-of-range values are accepted: too large gives infinity, too small gives zero. Digits and
  // exponent count together, so a long number with e300 overflows although neither part does so
  // alone.
  const std::vector<std::pair<std::string, double>> ok = {
      {"007", 7.0},   {"1e3", 1000.0}, {".5", 0.5},     {"5.", 5.0},       {"-2.5", -2.5},
      {"+3", 3.0},    {"1E-2", 0.01},  {"1e+2", 100.0}, {"inf", kInf},     {"-Infinity", -kInf},
      {"INF", kInf},  {"0.1", 0.1},    {"1e400", kInf}, {"-1e400", -kInf}, {"1e-400", 0.0},
      {"0e999999999999", 0.0},         {"123456789012345678901234567890", 1.2345678901234568e29},
      {"0.000000000000000000000000000000000000000000001e-300", 0.0},
      {"100000000000000000000000000000000000000e300", kInf},
  };
  for (const auto& [s, v] : ok) {
    const auto got = text::parse_number(s);
    ASSERT_TRUE(got.has_value()) << s;
    EXPECT_EQ(*got, v) << s;
  }
  for (const char* s : {"nan", "NaN", "-nan"}) {
    const auto got = text::parse_number(s);
    ASSERT_TRUE(got.has_value()) << s;
    EXPECT_TRUE(std::isnan(*got));
  }
  for (const char* s : {"", "null", " 7", "7 ", "+", "-", ".", "e5", "1e", "1e+", "1.2.3", "0x10", "1_000",
                        "nan(1)", "infin", "1,5", "--1", "+-1", "1e5.5", "inf5"}) {
    EXPECT_FALSE(text::parse_number(s).has_value()) << '"' << s << '"';
  }
  // Negative zero equals zero under ==, so only the sign bit shows that the minus was kept.
  EXPECT_EQ(std::signbit(*text::parse_number("-0")), true);
}
