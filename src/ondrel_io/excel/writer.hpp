#pragma once
// Writing a table as a one-sheet XLSX workbook.
#include <string>

#include "ondrel_frame/dataframe/dataframe.hpp"

namespace ondrel_io::excel {

struct ExcelWriterBuilder {
  std::string sheet_name = "Sheet1";
  bool write_header = true;

  // Writes the table as the workbook at `path`, replacing any file there:
  // the column names as texts in the first row (when `write_header`), then
  // one row per table row. A cell whose display text is a finite number is
  // stored as a number (so the text '007' becomes 7), "true" and "false" as
  // booleans, anything else (including 'NaN', 'inf' and '-inf', which a
  // number cell cannot hold) as text; a null cell stays empty, and the
  // sheet's extent still reaches the table's last row. Throws
  // IoError::Format with the writer's message (the system's text when the
  // file cannot be created); a table the workbook cannot hold (a text over
  // 32,767 UTF-16 units, too many rows or columns) is refused before the
  // path is touched.
  void write(const ondrel_frame::dataframe::DataFrame& df, const std::string& path) const;
};

// The table at `path` with the default options.
void write_excel(const ondrel_frame::dataframe::DataFrame& df, const std::string& path);

}  // namespace ondrel_io::excel
