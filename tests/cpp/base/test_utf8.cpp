#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"
#include "../case_names.hpp"

namespace {

struct LossyCase {
  std::string in;
  std::string out;
};

class Lossy : public testing::TestWithParam<LossyCase> {};

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST_P(Lossy, ReplacesEachMaximalIllFormedSubpart) { EXPECT_EQ(base::utf8::lossy(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Lossy,
    testing::Values(LossyCase{"plain ascii", "plain ascii"}, LossyCase{"\xC3\xA9\xE6\x95\xB0\xF0\x9F\x98\x80", "\xC3\xA9\xE6\x95\xB0\xF0\x9F\x98\x80"},
                    LossyCase{std::string("a\0b", 3), std::string("a\0b", 3)},
                    // A lone continuation byte, a lead byte at the end, and a
                    // truncated three-byte sequence followed by ASCII.
                    LossyCase{"\x80", R}, LossyCase{"a\xC3", "a" + R}, LossyCase{"\xE6\x95x", R + "x"},
                    // Overlong forms, surrogates and values above U+10FFFF break at
                    // their second byte, so each byte is replaced on its own.
                    LossyCase{"\xC0\xAF", R + R}, LossyCase{"\xE0\x80\xAF", R + R + R},
                    LossyCase{"\xED\xA0\x80", R + R + R}, LossyCase{"\xF4\x90\x80\x80", R + R + R + R},
                    LossyCase{"\xF0\x9F\x98", R}, LossyCase{"\xFF\xFE", R + R}),
    case_names::by([](const LossyCase& c) { return case_names::hex(c.in); }));

TEST(Utf8, ValidationRefusesOverlongSurrogateTruncatedAndOutOfRangeForms) {
  for (std::string s : {"", "plain ascii text that is long", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                        "\xEF\xBB\xBF" "a,b", "\xF4\x8F\xBF\xBF"}) {
    EXPECT_TRUE(base::utf8::is_valid(s)) << s;
  }
  for (std::string s : {"\xFF", "abcdefgh\xC3", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                        "\xF8\x88\x80\x80\x80", "\x80", "\xC3(", "12345678\xE2\x82"}) {
    EXPECT_FALSE(base::utf8::is_valid(s)) << ::testing::PrintToString(s);
  }
}

struct DescribedCase {
  std::string in;
  std::string text;
};

class Described : public testing::TestWithParam<DescribedCase> {};

TEST_P(Described, NamesTheFirstBadSequenceAndWhereItStarts) {
  EXPECT_EQ(base::utf8::error_description(GetParam().in), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Described,
    testing::Values(DescribedCase{"ok \xC3\xA9", ""}, DescribedCase{"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
                    // A broken sequence counts the bytes accepted before it broke off.
                    DescribedCase{"\xE6\x95x", "invalid utf-8 sequence of 2 bytes from index 0"},
                    DescribedCase{"\xF0\x9F\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
                    // Cut off by the end: it could still have been completed.
                    DescribedCase{"a\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 1"},
                    DescribedCase{"a\xC3", "incomplete utf-8 byte sequence from index 1"},
                    DescribedCase{"a\xFF", "invalid utf-8 sequence of 1 bytes from index 1"}),
    case_names::by([](const DescribedCase& c) { return case_names::hex(c.in); }));

}  // namespace
