// The workbook readers on arbitrary bytes. The first byte chooses the kind,
// the rest is the file; every sheet is read into a table. A read either
// succeeds or throws IoError, or base::MemoryLimit for a sheet whose range
// would not fit in the budget; anything else (a crash, a sanitizer report,
// another exception) is a finding.
#include <cstdint>
#include <string>

#include "base/memory.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/excel/reader.hpp"
#include "ondrel_io/excel/workbook.hpp"

namespace excel = ondrel_io::excel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Just above what is served without a look (4 MiB): a few cells far apart
  // span a range of up to some hundred thousand cells, which reads in a
  // fraction of a second under the sanitizers; larger ones are refused.
  base::cap_memory_budget(std::uint64_t{8} << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto kind = static_cast<excel::WorkbookKind>(data[0] % 4);
  try {
    auto book = excel::open_workbook_bytes(std::string(reinterpret_cast<const char*>(data + 1), size - 1), kind);
    for (const std::string& name : book->sheet_names()) {
      excel::ExcelReaderBuilder options;
      options.sheet = excel::SheetName{name};
      try {
        (void)options.range_to_dataframe(options.get_range(*book));
      } catch (const ondrel_io::IoError&) {
      } catch (const base::MemoryLimit&) {
      }
    }
  } catch (const ondrel_io::IoError&) {
  } catch (const base::MemoryLimit&) {
  }
  return 0;
}
