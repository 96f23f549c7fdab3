#pragma once
// A join that also tells, for every result row, which row of each side it
// came from: what a query needs to read a side's own columns (its key
// included) with nulls where that side has no partner.
#include <string>
#include <vector>

#include "ondrel_frame/dataframe/dataframe.hpp"

namespace ondrel_frame::dataframe::joins {

// Whether a null key matches a null key (the frame join) or nothing at all
// (a query's ON condition, where a comparison with null is never true).
enum class NullKeys : bool { Match, NeverMatch };

// Marks a result row on which one side is absent.
inline constexpr std::size_t kAbsentRow = static_cast<std::size_t>(-1);

struct JoinedRows {
  DataFrame frame;                     // what DataFrame::join_on returns
  std::vector<std::size_t> left_rows;   // per result row, kAbsentRow where the left side is absent
  std::vector<std::size_t> right_rows;  // per result row, kAbsentRow where the right side is absent
  bool left_absent = false;             // some entry of left_rows is kAbsentRow
  bool right_absent = false;

  // A column of one side read on the result rows, null where that side is absent.
  SeriesBox left_column(const series::AnySeries& c) const;
  SeriesBox right_column(const series::AnySeries& c) const;
};

// The columns a caller will read of the result, when it reads only some: the
// others are never gathered. A left-out column still renames the columns
// its name clashes with, and `left_names`, when not empty, lists every name
// the left frame stands for (columns a caller left out before included), for
// the right columns' clashes.
struct ColumnChoice {
  std::vector<std::uint8_t> keep_left;   // per column of the left frame
  std::vector<std::uint8_t> keep_right;  // per column of the right frame
  std::vector<std::string> left_names;
};

// `with_rows`: whether left_rows and right_rows are wanted (the plain frame
// join does not need them). `choice`: null for every column.
JoinedRows join_with_rows(const DataFrame& left, const DataFrame& right, const std::vector<std::string>& left_on,
                          const std::vector<std::string>& right_on, JoinType how, NullKeys nulls,
                          bool with_rows = true, const ColumnChoice* choice = nullptr);

}  // namespace ondrel_frame::dataframe::joins
