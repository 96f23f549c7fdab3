// The binary workbook kinds are recognised by extension but not read yet.
#include "ondrel_io/error.hpp"
#include "ondrel_io/excel/internal/kinds.hpp"

namespace ondrel_io::excel::internal {

std::unique_ptr<Workbook> open_xls(std::string) { throw IoError::format("xls: reading XLS workbooks is not supported yet"); }

std::unique_ptr<Workbook> open_xlsb(std::string) {
  throw IoError::format("xlsb: reading XLSB workbooks is not supported yet");
}

}  // namespace ondrel_io::excel::internal
