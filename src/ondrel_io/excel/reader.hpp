#pragma once
// Reading one worksheet of a workbook into a table: the used range's cells as
// texts, each column typed by the readers' shared inference.
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_io/excel/cell.hpp"
#include "ondrel_io/excel/workbook.hpp"

namespace ondrel_io::excel {

// A worksheet by its position in workbook order (0 first) or by its name.
struct SheetIndex {
  std::size_t index = 0;
};
struct SheetName {
  std::string name;
};
using SheetSelector = std::variant<SheetIndex, SheetName>;

struct ExcelReaderBuilder {
  SheetSelector sheet = SheetIndex{0};
  bool has_header = true;
  // Rows of the used range dropped before the header.
  std::size_t skip_rows = 0;
  // At most this many data rows.
  std::optional<std::size_t> max_rows;

  // The chosen worksheet's used range. Throws IoError::Format: "sheet index
  // {} out of bounds", or the workbook reader's message.
  Range get_range(Workbook& workbook) const;

  // The table of a range: names from the header row ("column_{i}" for an
  // empty or absent one), every column typed over all its cells. A range with
  // no row left after skipping gives a table without columns. Throws IoError
  // (the FrameError variant for repeated names).
  ondrel_frame::dataframe::DataFrame range_to_dataframe(const Range& range) const;
};

}  // namespace ondrel_io::excel
