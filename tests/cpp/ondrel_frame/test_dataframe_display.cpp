// The plain-text table.
#include <gtest/gtest.h>

#include "frame_builders.hpp"

namespace {

using namespace frame_test;

// Each column is as wide as its longest cell or name, so "1.5" sets 3 for the first column and the
// name sets 4 for the second. Text is right-aligned, and the rule has two dashes more than the
// width, for the padding spaces.
TEST(DataFrameDisplay, ExampleTable) {
  const DataFrame df = frame({f64("a", {1.5, 2.0}), str("name", {"x", "yz"})});
  EXPECT_EQ(df.to_string(),
            "|   a | name |\n"
            "|-----|------|\n"
            "| 1.5 |    x |\n"
            "|   2 |   yz |\n");
}

// No columns gives a fixed message, while columns without rows still give the header and rule.
TEST(DataFrameDisplay, EmptyFrames) {
  EXPECT_EQ(DataFrame().to_string(), "(empty DataFrame)");
  EXPECT_EQ(frame({i64("a", {}), str("bb", {})}).to_string(),
            "| a | bb |\n"
            "|---|----|\n");
}

TEST(DataFrameDisplay, NullsAndWideNames) {
  const DataFrame df = frame({i64("longname", {1, std::nullopt})});
  EXPECT_EQ(df.to_string(),
            "| longname |\n"
            "|----------|\n"
            "|        1 |\n"
            "|     null |\n");
}

std::string rows_text(std::size_t n) {
  std::vector<std::optional<std::int64_t>> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<std::int64_t>(i));
  return frame({i64("x", v)}).to_string();
}

TEST(DataFrameDisplay, TwentyRowsShowWhole) {
  // 22 newlines are the header, the rule and 20 rows, so neither the "..." row nor the size footer
  // may appear at this length.
  const std::string t = rows_text(20);
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 22);
  EXPECT_EQ(t.find("..."), std::string::npos);
  EXPECT_EQ(t.find("rows x"), std::string::npos);
}

TEST(DataFrameDisplay, LongFramesAreElided) {
  // Widths include the "..." row: every column is at least 3 wide.
  std::string want = "|   x |\n|-----|\n";
  for (int i = 0; i < 10; ++i) want += "|   " + std::to_string(i) + " |\n";
  want += "| ... |\n";
  // Starts at 11 because 21 rows show as the first ten, "..." and the last ten; only row 10 is
  // hidden.
  for (int i = 11; i <= 20; ++i) want += "|  " + std::to_string(i) + " |\n";
  want += "(21 rows x 1 columns)\n";
  EXPECT_EQ(rows_text(21), want);
}

TEST(DataFrameDisplay, NonAsciiPadsByCharacters) {
  // "é" is two bytes: the width is 2 (bytes) but the padding counts one character.
  const DataFrame df = frame({str("c", {"é", "ab"})});
  EXPECT_EQ(df.to_string(),
            "|  c |\n"
            "|----|\n"
            "|  é |\n"
            "| ab |\n");
}

TEST(DataFrameDisplay, HugeCellShownInFull) {
  const std::string big(70000, 'q');
  const DataFrame df = frame({str("c", {big})});
  const std::string t = df.to_string();
  EXPECT_NE(t.find("| " + big + " |\n"), std::string::npos);
  // The one-letter name is padded to the cell's width, so the header opens with spaces.
  EXPECT_EQ(t.substr(0, 3), "|  ");
}

}  // namespace
