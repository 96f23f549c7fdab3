// The `io` functions for spreadsheet workbooks. A workbook that cannot be
// opened, read or written reaches Python as OSError "format error: ...".
#include <string>

#include "dizidoda/frame.hpp"
#include "dizidoda/io.hpp"
#include "dizidoda/py.hpp"
#include "ondrel_io/excel/reader.hpp"
#include "ondrel_io/excel/workbook.hpp"
#include "ondrel_io/excel/writer.hpp"

namespace dizidoda::io {

using frame::PyDataFrame;

namespace {

py::Ref read_excel(std::string path) {
  const auto workbook = ondrel_io::excel::open_workbook(path);
  const ondrel_io::excel::ExcelReaderBuilder options;
  return frame::wrap_frame(options.range_to_dataframe(options.get_range(*workbook)));
}

void py_write_excel(const PyDataFrame& df, std::string path) { ondrel_io::excel::write_excel(df.df, path); }

}  // namespace

void add_excel_functions(py::Module& m) {
  m.add_function<&read_excel>("read_excel", "(path)",
                              "Read an Excel file into a DataFrame.\n\n"
                              "  df = od.io.read_excel(\"data.xlsx\")");
  m.add_function<&py_write_excel>("write_excel", "(df, path)",
                                  "Write a DataFrame to an Excel (.xlsx) file.\n\n"
                                  "  od.io.write_excel(df, \"output.xlsx\")");
}

}  // namespace dizidoda::io
