/*
 * Pins the exact text produced for floats, quoted strings, debug records and XML. The expected
 * strings are spelled out byte by byte, because the output format itself is what must not change.
 * The appending functions are wrapped in small helpers that return the finished string, so that
 * most cases fit in tables of input and expected text.
 */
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

// F is deduced from the argument, so a float stays a float. Widened to double first, 0.1f would
// print as 0.10000000149011612.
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

// Plain notation holds from 0.0001 up to just below 1e16, with \".0\" added to whole numbers;
// outside that range the exponent form takes over and needs no fraction. 9999999999999998 is the
// last double before the switch.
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
  // The shortest form has the same digits but no added \".0\".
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
  // A record without fields is its bare name, with no braces.
  EXPECT_EQ(Fields("Empty").str(), "Empty");
  // quoted() escapes its value, whereas raw() inserts text that is already rendered; the number is
  // the largest 64-bit value, which a signed or double conversion would spoil.
  const Fields f = Fields("Mixed").number("n", 18446744073709551615u).signed_number("code", -2)
                       .quoted("why", "a\"b").numbers("shape", dims).numbers("none", {}).raw("r", "\"x\"");
  EXPECT_EQ(f.str(), "Mixed { n: 18446744073709551615, code: -2, why: \"a\\\"b\", shape: [2, 30], none: [], r: \"x\" }");
  EXPECT_EQ(base::debug_text::wrapped("Outer", Fields("Inner").number("k", 1).str()), "Outer(Inner { k: 1 })");
  EXPECT_EQ(base::debug_text::wrapped_quoted("Msg", "tab\t"), "Msg(\"tab\\t\")");
}

TEST(XmlText, EntitiesAndCharactersXmlCannotHold) {
  using base::escape::XmlApostrophe;
  const auto xml = [](std::string_view s, XmlApostrophe a = XmlApostrophe::Escape) {
    // Starting from a non-empty string shows that append_xml adds to its output and does not clear
    // it.
    std::string out = "kept:";
    base::escape::append_xml(out, s, a);
    return out;
  };
  const std::string fffd = "\xef\xbf\xbd";
  // Of the control characters below U+0020, XML 1.0 allows only tab, line feed and carriage
  // return; the others turn into U+FFFD. In ill-formed UTF-8 each maximal broken part gets one
  // U+FFFD: 0xED cannot be followed by 0xA0, so the encoded surrogate gives three.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"a&b<c>d\"e'f", "kept:a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {"t\tn\nr\r", "kept:t\tn\nr\r"},
      {std::string("nul\0x", 5), "kept:nul" + fffd + "x"},
      {"\x01\x1b\x1f", "kept:" + fffd + fffd + fffd},
      {"\x7f\xc2\x85", "kept:\x7f\xc2\x85"},                        // allowed controls
      {"\xef\xbf\xbe\xef\xbf\xbf", "kept:" + fffd + fffd},          // U+FFFE, U+FFFF
      {"\xef\xbf\xbd\xee\x80\x80", "kept:\xef\xbf\xbd\xee\x80\x80"},  // U+FFFD, U+E000
      {"\xed\x9f\xbf\xf4\x8f\xbf\xbf", "kept:\xed\x9f\xbf\xf4\x8f\xbf\xbf"},  // U+D7FF, U+10FFFF
      {"\xed\xa0\x80z", "kept:" + fffd + fffd + fffd + "z"},       // an encoded surrogate: ill-formed
      {"\xff\xc3", "kept:" + fffd + fffd},                          // a stray byte, a cut sequence
      {"\xc0\xaf", "kept:" + fffd + fffd},                          // overlong
  };
  for (const auto& [in, want] : table) EXPECT_EQ(xml(in), want) << in;
  EXPECT_EQ(xml("it's", XmlApostrophe::Keep), "kept:it's");
}
