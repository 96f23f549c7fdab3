#pragma once
// Opening a spreadsheet workbook of any of the four kinds read here, and what
// every kind offers: its worksheet names and the used range of one of them.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ondrel_io/excel/cell.hpp"

namespace ondrel_io::excel {

enum class WorkbookKind : std::uint8_t { Xls, Xlsx, Xlsb, Ods };

class Workbook {
 public:
  virtual ~Workbook() = default;
  // The worksheet names in workbook order. Chart sheets, dialog sheets,
  // macro sheets and modules are not worksheets and are not among them, so
  // index 0 is the first worksheet whatever sheets come before it.
  virtual const std::vector<std::string>& sheet_names() const noexcept = 0;
  // The used range of the worksheet named `name`. Throws IoError::Format for
  // a name the workbook does not hold and for a malformed worksheet.
  virtual Range worksheet_range(std::string_view name) = 0;
};

// The workbook in `bytes` as the given kind. Throws IoError::Format when the
// bytes are not a workbook of that kind.
std::unique_ptr<Workbook> open_workbook_bytes(std::string bytes, WorkbookKind kind);

// The workbook kind named by a path's extension ("xls" and "xla"; "xlsx",
// "xlsm" and "xlam"; "xlsb"; "ods"), compared byte for byte; false for any
// other extension or none.
bool kind_from_extension(std::string_view path, WorkbookKind& out) noexcept;

// Opens the workbook at `path`: as the kind its extension names, else the
// first of XLS, XLSX, XLSB and ODS that opens it. Throws IoError::Format with
// the reader's message, or "Cannot detect file format".
std::unique_ptr<Workbook> open_workbook(const std::string& path);

}  // namespace ondrel_io::excel
