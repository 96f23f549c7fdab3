#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/debug_text.hpp"
#include "base/escape.hpp"
#include "base/float_text.hpp"

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class F>
std::string dbg(F v) {
  std::string s;
  base::float_text::append_debug(s, v);
  return s;
}
template <class F>
std::string shortest(F v) {
  std::string s;
  base::float_text::append_shortest(s, v);
  return s;
}
}  // namespace

TEST(DebugText, FloatsKeepAFractionOrUseExponentForm) {
  const std::vector<std::pair<double, std::string>> table = {
      {1.0, "1.0"},        {2.5, "2.5"},       {100.0, "100.0"},  {0.0001, "0.0001"},
      {0.00001, "1e-5"},   {1.5e-5, "1.5e-5"}, {1e16, "1e16"},    {2.5e20, "2.5e20"},
      {9999999999999998.0, "9999999999999998.0"},
      {-0.0, "-0.0"},      {0.0, "0.0"},       {kNaN, "NaN"},     {-kInf, "-inf"},
      {1.7976931348623157e308, "1.7976931348623157e308"},         {5e-324, "5e-324"},
  };
  for (const auto& [v, want] : table) EXPECT_EQ(dbg(v), want) << v;
  EXPECT_EQ(dbg(1e16f), "1e16");
  // Shortest digits, not the exact value: this f32 is exactly 3155682560.
  EXPECT_EQ(dbg(3155682560.0f), "3155682600.0");
  EXPECT_EQ(shortest(3155682560.0f), "3155682600");
  EXPECT_EQ(dbg(1.5e15f), "1500000000000000.0");
  EXPECT_EQ(dbg(0.1f), "0.1");
  EXPECT_EQ(dbg(1e-5f), "1e-5");
}

TEST(QuotedText, Escapes) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"price", "\"price\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"it's", "\"it's\""},
      {"\x1b", "\"\\u{1b}\""},
      {"\x7f", "\"\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                      // precomposed letter: printable
      {"e\xcc\x81", "\"e\\u{301}\""},                           // combining acute: grapheme extender
      {"\xc2\xa0", "\"\\u{a0}\""},                              // no-break space
      {"\xe2\x80\x8b", "\"\\u{200b}\""},                        // zero-width space (format)
      {"\xe2\x80\xa8", "\"\\u{2028}\""},                        // line separator
      {"\xee\x80\x80", "\"\\u{e000}\""},                        // private use
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},             // emoji: printable
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},                     // CJK
      {"a b", "\"a b\""},
      {"\xff", "\"\\u{fffd}\""},                                // ill-formed byte
  };
  for (const auto& [in, want] : table) EXPECT_EQ(base::escape::quoted(in), want) << in;
}

TEST(DebugText, BareFieldsAndWrapped) {
  using base::debug_text::Fields;
  const std::vector<std::size_t> dims = {2, 30};
  EXPECT_EQ(Fields("Empty").str(), "Empty");
  const Fields f = Fields("Mixed").number("n", 18446744073709551615u).signed_number("code", -2)
                       .quoted("why", "a\"b").numbers("shape", dims).numbers("none", {}).raw("r", "\"x\"");
  EXPECT_EQ(f.str(), "Mixed { n: 18446744073709551615, code: -2, why: \"a\\\"b\", shape: [2, 30], none: [], r: \"x\" }");
  EXPECT_EQ(base::debug_text::wrapped("Outer", Fields("Inner").number("k", 1).str()), "Outer(Inner { k: 1 })");
  EXPECT_EQ(base::debug_text::wrapped_quoted("Msg", "tab\t"), "Msg(\"tab\\t\")");
}
