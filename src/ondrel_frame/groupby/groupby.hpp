#pragma once
// Grouping of a table's rows by key columns, and aggregation per group.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_frame/groupby/agg_func.hpp"

namespace ondrel_frame::groupby {

// The rows of one frame split into groups of equal key tuples, numbered in
// order of first appearance. Keys compare as tuples of cell texts (a null key
// is its own group). The GroupBy refers to the frame, which must outlive it
// unchanged.
class GroupBy {
 public:
  // ColumnNotFound for the first name of `by` that names no column.
  GroupBy(const dataframe::DataFrame& df, std::vector<std::string> by);

  const dataframe::DataFrame& frame() const noexcept { return *df_; }
  const std::vector<std::string>& by() const noexcept { return by_; }
  std::size_t ngroups() const noexcept { return first_row_.size(); }
  // Group number of every row of the frame.
  const std::vector<std::uint32_t>& row_groups() const noexcept { return codes_; }
  // First and last row of every group.
  const std::vector<std::size_t>& first_rows() const noexcept { return first_row_; }
  std::vector<std::size_t> last_rows() const;
  // Number of rows of every group.
  std::vector<std::size_t> sizes() const;
  // The ascending row positions of every group.
  std::vector<std::vector<std::size_t>> group_rows() const;

  // The key columns as text, one row per group; a null key stays null.
  std::vector<dataframe::SeriesBox> key_columns() const;

  // The key columns followed by the aggregate of `column`.
  dataframe::DataFrame agg(std::string_view column, AggFunc func) const;
  // The key columns followed by the aggregate of every non-key column that
  // `func` accepts (the others are left out; an accepted column's error is
  // the call's).
  dataframe::DataFrame agg_all(AggFunc func) const;
  dataframe::DataFrame sum() const { return agg_all(AggFunc::Sum); }
  dataframe::DataFrame mean() const { return agg_all(AggFunc::Mean); }
  dataframe::DataFrame min() const { return agg_all(AggFunc::Min); }
  dataframe::DataFrame max() const { return agg_all(AggFunc::Max); }
  dataframe::DataFrame count() const { return agg_all(AggFunc::Count); }
  dataframe::DataFrame first() const { return agg_all(AggFunc::First); }
  dataframe::DataFrame last() const { return agg_all(AggFunc::Last); }

  // One value per group. Sum, Mean, Min and Max take numeric columns only
  // and skip null rows (a group without a non-null value gives a null); an
  // integer column sums exactly to i64 or u64 by its signedness (InvalidValue
  // "integer overflow" beyond 64 bits) and its mean truncates the exact sum;
  // Count counts every row ("{name}_count", i64); First and Last take the
  // group's first or last row with its null flag.
  dataframe::SeriesBox aggregate_column(const series::AnySeries& column, AggFunc func) const;

 private:
  // aggregate_column with the rows of every group, when known (or null).
  dataframe::SeriesBox aggregate_column(const series::AnySeries& column, AggFunc func,
                                        const std::uint32_t* group_rows) const;

  const dataframe::DataFrame* df_;
  std::vector<std::string> by_;
  std::vector<std::uint32_t> codes_;
  std::vector<std::size_t> first_row_;
  // With several key columns: each column's own codes and count, so that a
  // key text is formatted once per distinct value, not once per group.
  std::vector<std::vector<std::uint32_t>> column_codes_;
  std::vector<std::uint32_t> column_counts_;
};

// ColumnNotFound for the first name of `by` that names no column: the check
// GroupBy makes, without grouping.
void check_keys(const dataframe::DataFrame& df, const std::vector<std::string>& by);

// agg_all of the table as it was when it had its first `ncols` columns. A
// frame changes only by appending columns, so a grouping asked for earlier
// can hold the frame itself instead of a copy, and aggregate it later.
dataframe::DataFrame agg_all_as_of(const dataframe::DataFrame& df, std::size_t ncols,
                                   const std::vector<std::string>& by, AggFunc func);

}  // namespace ondrel_frame::groupby

namespace ondrel_frame {
using groupby::GroupBy;
}  // namespace ondrel_frame
