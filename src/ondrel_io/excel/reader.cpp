#include "ondrel_io/excel/reader.hpp"

#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_io/common.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/excel/internal/budget.hpp"

namespace ondrel_io::excel {

using ondrel_frame::dataframe::DataFrame;

Range ExcelReaderBuilder::get_range(Workbook& workbook) const {
  if (const auto* i = std::get_if<SheetIndex>(&sheet)) {
    const auto& names = workbook.sheet_names();
    if (i->index >= names.size()) throw IoError::format("sheet index " + std::to_string(i->index) + " out of bounds");
    return workbook.worksheet_range(names[i->index]);
  }
  return workbook.worksheet_range(std::get<SheetName>(sheet).name);
}

DataFrame ExcelReaderBuilder::range_to_dataframe(const Range& range) const {
  if (skip_rows >= range.rows()) return DataFrame();
  std::size_t row = skip_rows;
  const std::size_t width = range.cols();
  std::vector<std::string> names(width);
  if (has_header) {
    for (std::size_t c = 0; c < width; ++c) append_cell_text(names[c], range.at(row, c));
    ++row;
  }
  for (std::size_t c = 0; c < width; ++c) {
    if (names[c].empty()) names[c] = "column_" + std::to_string(c);
  }
  std::size_t rows = range.rows() - row;
  if (max_rows && *max_rows < rows) rows = *max_rows;
  const std::string size = "a table of " + std::to_string(rows) + " rows by " + std::to_string(width) + " columns";
  base::require_memory(internal::table_bytes(rows, width, range.text_bytes()), size + " from a worksheet");

  // Every cell of a column decides its type, so the whole column is one
  // inference window.
  try {
    std::vector<ondrel_frame::dataframe::SeriesBox> columns;
    columns.reserve(width);
    std::string text;
    base::CancelCounter cancel;
    for (std::size_t c = 0; c < width; ++c) {
      common::ColumnBuilder builder(names[c], std::nullopt, std::numeric_limits<std::size_t>::max());
      builder.reserve(rows);
      for (std::size_t r = row; r < row + rows; ++r) {
        cancel.add();
        text.clear();
        append_cell_text(text, range.at(r, c));
        builder.push(text);
      }
      base::check_cancel();
      columns.push_back(builder.finish());
    }
    return base::error::rewrap<IoError, ondrel_frame::FrameError>([&] { return DataFrame(std::move(columns)); });
  } catch (const std::bad_alloc&) {
    // An allocation the budget did not see coming (the estimate above is
    // what the table takes, not what the allocator may round it to).
    throw base::MemoryLimit(size + " from a worksheet does not fit in memory");
  }
}

}  // namespace ondrel_io::excel
