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

struct JoinedRows {
  DataFrame frame;                               // what DataFrame::join_on returns
  std::vector<series::OptionalIndex> left_rows;   // per result row; none where the left side is absent
  std::vector<series::OptionalIndex> right_rows;  // per result row; none where the right side is absent
};

JoinedRows join_with_rows(const DataFrame& left, const DataFrame& right, const std::vector<std::string>& left_on,
                          const std::vector<std::string>& right_on, JoinType how, NullKeys nulls);

}  // namespace ondrel_frame::dataframe::joins
