#pragma once
// One opener per workbook kind, each over the whole file in memory. Each
// throws IoError::Format when the bytes are not a workbook of its kind.
#include <memory>
#include <string>

#include "ondrel_io/excel/workbook.hpp"

namespace ondrel_io::excel::internal {

std::unique_ptr<Workbook> open_xlsx(std::string bytes);
std::unique_ptr<Workbook> open_ods(std::string bytes);
std::unique_ptr<Workbook> open_xls(std::string bytes);
std::unique_ptr<Workbook> open_xlsb(std::string bytes);

}  // namespace ondrel_io::excel::internal
