/*
 * Checks how counts of nanoseconds since 1970-01-01 UTC split into calendar fields. One test
 * compares a table of edge dates, from the smallest to the largest 64-bit value; the other follows
 * the null mask into the optional results.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "ondrel_frame/series/datetime.hpp"

using ondrel_frame::series::DateTimeSeries;
using ondrel_frame::series::Mask;

namespace {
struct Civil {
  std::int64_t ns;
  std::int32_t year;
  std::uint32_t month, day, hour, minute, second;
};
}  // namespace

// Negative times must round down, not toward zero: -1 is 23:59:59 on 1969-12-31, and one
// nanosecond below a full day before the epoch falls on the 30th.
TEST(DateTimeSeries, CalendarFields) {
  // Expected values from Python's datetime (UTC).
  const std::vector<Civil> table = {
      {0, 1970, 1, 1, 0, 0, 0},
      {-1, 1969, 12, 31, 23, 59, 59},
      {951'782'400'000'000'000, 2000, 2, 29, 0, 0, 0},
      {std::numeric_limits<std::int64_t>::min(), 1677, 9, 21, 0, 12, 43},
      {std::numeric_limits<std::int64_t>::max(), 2262, 4, 11, 23, 47, 16},
      {1'700'000'000'123'456'789, 2023, 11, 14, 22, 13, 20},
      {-86'400'000'000'000, 1969, 12, 31, 0, 0, 0},
      {-86'400'000'000'001, 1969, 12, 30, 23, 59, 59},
      {4'107'542'400'000'000'000, 2100, 3, 1, 0, 0, 0},  // 2100 is not a leap year
      {-2'208'988'800'000'000'000, 1900, 1, 1, 0, 0, 0},
  };
  DateTimeSeries s;
  for (const auto& c : table) s.data.push_back(c.ns);
  const auto y = s.year();
  const auto mo = s.month(), d = s.day(), h = s.hour(), mi = s.minute(), se = s.second();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& c = table[i];
    // The accessors return optionals, so a missing value also fails the comparison. The raw count
    // is printed to identify the row.
    EXPECT_EQ(y[i], c.year) << c.ns;
    EXPECT_EQ(mo[i], c.month) << c.ns;
    EXPECT_EQ(d[i], c.day) << c.ns;
    EXPECT_EQ(h[i], c.hour) << c.ns;
    EXPECT_EQ(mi[i], c.minute) << c.ns;
    EXPECT_EQ(se[i], c.second) << c.ns;
  }
}

TEST(DateTimeSeries, NullRowsAndEmptySeries) {
  // A mask entry of 1 marks a null, so row 1 is empty in the fields although its stored value is
  // 5.
  DateTimeSeries s{"t", {0, 5, 7}, Mask{0, 1, 0}};
  for (const auto& field : {s.month(), s.day(), s.hour(), s.minute(), s.second()}) {
    ASSERT_EQ(field.size(), 3u);
    EXPECT_TRUE(field[0].has_value());
    EXPECT_FALSE(field[1].has_value());
    EXPECT_TRUE(field[2].has_value());
  }
  EXPECT_FALSE(s.year()[1].has_value());
  const DateTimeSeries empty;
  EXPECT_TRUE(empty.year().empty());
  EXPECT_TRUE(empty.second().empty());
}
