#pragma once
// The table: an ordered list of named, equally long columns, with no row index.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ondrel_frame/dtype.hpp"
#include "ondrel_frame/groupby/agg_func.hpp"
#include "ondrel_frame/series/series.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_frame::groupby {
class GroupBy;
}  // namespace ondrel_frame::groupby

namespace ondrel_frame::dataframe {

using SeriesBox = std::unique_ptr<series::AnySeries>;

// The numeric values are part of the contract (0 to 3); never reorder.
enum class JoinType : std::uint8_t {
  Inner = 0,
  Left = 1,
  Right = 2,
  Outer = 3,
};

// The join a lower-case name ("inner", "left", "right", "outer") names;
// refused for any other text.
JoinType parse_join_type(std::string_view name);

// Invariants: column names are pairwise different (byte comparison) and every
// column has the same length. Every operation except add_column returns a new
// frame with new columns and leaves this one untouched. Errors are thrown as
// FrameError.
class DataFrame {
 public:
  // A frame without columns.
  DataFrame() = default;
  // Takes over the columns. Throws DuplicateColumnName for the first pair of
  // equal names (all pairs are compared before any length), then
  // RowCountMismatch {length of column 0, first differing length}.
  explicit DataFrame(std::vector<SeriesBox> columns);

  // Copies deep-copy every column.
  DataFrame(const DataFrame& other);
  DataFrame& operator=(const DataFrame& other);
  DataFrame(DataFrame&&) noexcept = default;
  DataFrame& operator=(DataFrame&&) noexcept = default;
  ~DataFrame() = default;

  // Length of the first column; 0 without columns.
  std::size_t nrows() const noexcept { return columns_.empty() ? 0 : columns_.front()->len(); }
  std::size_t ncols() const noexcept { return columns_.size(); }
  std::pair<std::size_t, std::size_t> shape() const noexcept { return {nrows(), ncols()}; }
  std::vector<std::string_view> column_names() const;
  std::vector<DType> dtypes() const;
  const std::vector<SeriesBox>& columns() const noexcept { return columns_; }
  // Hands the columns over, leaving the frame without any.
  std::vector<SeriesBox> release_columns() && { return std::move(columns_); }

  // First column of that name; ColumnNotFound otherwise.
  const series::AnySeries& column(std::string_view name) const;
  // The same, or null when there is none.
  const series::AnySeries* find_column(std::string_view name) const noexcept;
  // The named column as f64 values: ColumnNotFound, then TypeMismatch for a
  // column of another type.
  const series::Series<double>& f64_column(std::string_view name) const;
  // The frame as a row-major [nrows, ncols] matrix; TypeMismatch at the first
  // column that is not f64 (a frame without rows or columns is not checked).
  voveve_zida::Tensor<double> to_f64_matrix() const;

  // Copies of the named columns, in the order given (a repeated name gives
  // DuplicateColumnName).
  DataFrame select(const std::vector<std::string>& names) const;
  // Appends a column: DuplicateColumnName first, then RowCountMismatch when
  // the frame has columns of another length. On error the frame is unchanged.
  void add_column(SeriesBox column);
  // Every name must exist (ColumnNotFound for the first that does not).
  DataFrame drop_columns(const std::vector<std::string>& names) const;

  DataFrame head(std::size_t n) const;
  DataFrame tail(std::size_t n) const;
  // Rows offset .. min(offset + length, nrows) - 1; an offset at or past the
  // end gives a frame of zero rows.
  DataFrame slice(std::size_t offset, std::size_t length) const;
  // The mask must have nrows entries (RowCountMismatch otherwise).
  DataFrame filter(series::MaskView mask) const;
  // Stable reordering by one column; see sort.cpp for the comparison.
  DataFrame sort_by(std::string_view column, bool ascending) const;
  // Rows at which no column is null.
  DataFrame drop_nulls() const;
  // Rows at which none of the named columns is null.
  DataFrame drop_nulls_subset(const std::vector<std::string>& names) const;

  // Equality hash joins; see join.cpp.
  DataFrame join(const DataFrame& right, const std::vector<std::string>& on, JoinType how) const;
  DataFrame join_on(const DataFrame& right, const std::vector<std::string>& left_on,
                    const std::vector<std::string>& right_on, JoinType how) const;

  // Long-to-wide reshaping; see pivot.cpp.
  DataFrame pivot(const std::vector<std::string>& index, std::string_view columns,
                  std::string_view values, groupby::AggFunc agg_func) const;

  // Grouping by key columns; the GroupBy refers to this frame, which must
  // outlive it unchanged.
  groupby::GroupBy groupby(const std::vector<std::string>& by) const;

  // The plain-text table ("(empty DataFrame)" without columns).
  void display_to(std::string& out) const;
  std::string to_string() const;
  // Structural rendering: DataFrame { columns: [<column debug texts>] }.
  void debug_to(std::string& out) const;
  std::string debug() const;

 private:
  struct Unchecked {};
  // For operations that derive every column of a valid frame the same way.
  DataFrame(Unchecked, std::vector<SeriesBox> columns) noexcept : columns_(std::move(columns)) {}

  std::vector<SeriesBox> columns_;
};

// Collects columns without checking them; build() is DataFrame's constructor
// over the columns in the order appended.
class DataFrameBuilder {
 public:
  DataFrameBuilder& add(SeriesBox column) {
    columns_.push_back(std::move(column));
    return *this;
  }
  DataFrame build() && { return DataFrame(std::move(columns_)); }

 private:
  std::vector<SeriesBox> columns_;
};

}  // namespace ondrel_frame::dataframe

namespace ondrel_frame {
using dataframe::DataFrame;
using dataframe::DataFrameBuilder;
using dataframe::JoinType;
}  // namespace ondrel_frame
