#pragma once
// Tables to Arrow record batches and back. The only place where column types
// meet Arrow types; both directions copy, so no column ever refers to an Arrow
// buffer and no Arrow array to a column.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_frame/series/string.hpp"

// Arrow's own types, by declaration only: the headers of Arrow C++ stay inside
// the three sources of this module.
namespace arrow {
class Array;
class RecordBatch;
class Schema;
}  // namespace arrow

namespace ondrel_io::arrow_conv {

using RecordBatchList = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// One field per column, in order: the ten numeric types as their Arrow types,
// booleans as UInt8, every other column as Utf8 of its display texts; nullable
// exactly when the column has a null. Throws IoError: ArrowParquet for a table
// without columns ("Invalid argument error: must either specify a row count or
// at least one column") and for text columns too long for 32-bit offsets.
std::shared_ptr<arrow::RecordBatch> dataframe_to_record_batch(const ondrel_frame::DataFrame& df);
// The same batch for a writer that is done with it before `df` can change:
// the values of numeric columns and the bytes of text columns are the table's
// own memory, not copies, so the values under null rows are what the column
// holds there (a copy writes zeros and no bytes).
std::shared_ptr<arrow::RecordBatch> borrowed_record_batch(const ondrel_frame::DataFrame& df);

// Builds one table from record batches as a reader hands them over, copying
// each batch into the columns at once so that no batch outlives its turn.
class TableSink {
 public:
  // `expected_rows` only sizes the columns up front. `stored` is the Arrow
  // schema a Parquet file keeps beside its own: a UInt32 column that format
  // version 1 stores as Int64 comes back as UInt32 by it.
  TableSink(std::shared_ptr<arrow::Schema> schema, std::int64_t expected_rows,
            const arrow::Schema* stored = nullptr);
  ~TableSink();
  TableSink(const TableSink&) = delete;
  TableSink& operator=(const TableSink&) = delete;

  // Throws IoError (ArrowParquet) for a batch whose columns differ from the
  // schema's in number or type, or hold corrupt offsets or UInt32 values out
  // of range.
  void append(const arrow::RecordBatch& batch);
  // The columns of every batch appended; throws IoError (ArrowParquet for
  // text that is not UTF-8, FrameError for repeated names).
  ondrel_frame::DataFrame finish() &&;

 private:
  struct Columns;
  std::shared_ptr<arrow::Schema> schema_;
  std::unique_ptr<Columns> columns_;
};

// The batches as one table, columns named and ordered by the first batch's
// schema; no batches give a table without columns. Throws IoError:
// ArrowParquet when batches disagree on a column's type, FrameError from the
// table (repeated names).
ondrel_frame::DataFrame record_batches_to_dataframe(const RecordBatchList& batches);
// The same, with the columns of `schema` when there are no batches: a file
// holding columns but no rows reads as those columns with zero rows.
ondrel_frame::DataFrame record_batches_to_dataframe(const arrow::Schema& schema,
                                                    const RecordBatchList& batches);

// One column from one array: numeric types keep their type, Utf8 and LargeUtf8
// become a StringSeries, every other type a StringSeries of each value's text
// (null where the value is null or has no text).
std::unique_ptr<ondrel_frame::series::AnySeries> arrow_array_to_series(std::string_view name,
                                                                       const std::shared_ptr<arrow::Array>& array);

// A StringSeries of the texts, the empty text and a null at each absent entry;
// no null mask when no entry is absent.
std::unique_ptr<ondrel_frame::series::StringSeries> build_string_series(
    std::string_view name, const std::vector<std::optional<std::string>>& texts);

}  // namespace ondrel_io::arrow_conv
