// The reader options Python leaves at their defaults (the sheet by name or by
// index, skip_rows, max_rows, no header), over a workbook held in memory.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ondrel_frame/series/series.hpp"
#include "ondrel_frame/series/string.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/excel/internal/range_builder.hpp"
#include "ondrel_io/excel/reader.hpp"
#include "ondrel_io/excel/workbook.hpp"

namespace {

using ondrel_frame::series::Series;
using ondrel_frame::series::StringSeries;
using namespace ondrel_io::excel;

// Two sheets: "nums" holds a title row, a blank row, a header and six rows of
// (i, 'r{i}'); "other" one text cell.
class MemoryWorkbook : public Workbook {
 public:
  const std::vector<std::string>& sheet_names() const noexcept override { return names_; }
  // Builds a new grid on each call. A text first goes into the builder's text store, and the cell
  // takes what that returns. Row 1 of "nums" is left unset, which makes the blank row.
  Range worksheet_range(std::string_view name) override {
    internal::RangeBuilder b(100, 100, "mem");
    if (name == "nums") {
      b.put_text(0, 0, CellKind::String, b.texts().add("title"));
      b.put_text(2, 0, CellKind::String, b.texts().add("n"));
      b.put_text(2, 1, CellKind::String, b.texts().add("s"));
      for (int i = 0; i < 6; ++i) {
        b.put(3 + i, 0, Cell::integer(i));
        b.put_text(3 + i, 1, CellKind::String, b.texts().add(std::string("r").append(std::to_string(i))));
      }
    } else if (name == "other") {
      b.put_text(0, 0, CellKind::String, b.texts().add("x"));
    } else {
      // The wording matters: the sheet test expects this message to come through the reader
      // unchanged.
      throw ondrel_io::IoError::format("no sheet " + std::string(name));
    }
    return b.finish();
  }

 private:
  // The order gives the sheet indexes, so "other" is index 1.
  std::vector<std::string> names_{"nums", "other"};
};

std::vector<std::string> names(const ondrel_frame::dataframe::DataFrame& df) {
  std::vector<std::string> out;
  for (auto n : df.column_names()) out.emplace_back(n);
  return out;
}

// A null row is shown as the word "null", so a cell holding that text would look the same here.
std::vector<std::string> texts(const ondrel_frame::dataframe::DataFrame& df, const std::string& name) {
  const auto& col = df.column(name);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < col.len(); ++i) out.push_back(col.is_null(i) ? "null" : col.display_value(i));
  return out;
}

TEST(ExcelReader, SkipRowsCountsFromTheFirstUsedRowAndMaxRowsCutsTheData) {
  MemoryWorkbook wb;
  ExcelReaderBuilder o;
  // Skipping rows 0 and 1 makes row 2 the header. The limit counts data rows below it, so four of
  // the six remain.
  o.skip_rows = 2;
  o.max_rows = 4;
  const auto df = o.range_to_dataframe(o.get_range(wb));
  EXPECT_EQ(names(df), (std::vector<std::string>{"n", "s"}));
  // The column is typed from its data rows only; the skipped title above it does not turn it into
  // text.
  EXPECT_NE(df.column("n").as<Series<std::int64_t>>(), nullptr);
  EXPECT_EQ(texts(df, "n"), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(texts(df, "s"), (std::vector<std::string>{"r0", "r1", "r2", "r3"}));
}

TEST(ExcelReader, WithoutAHeaderEveryRowIsDataAndColumnsAreNumbered) {
  MemoryWorkbook wb;
  ExcelReaderBuilder o;
  o.has_header = false;
  // The three rows are the title, the blank row and the former header. The blank row is kept as
  // nulls, and so is the missing second cell of the title row.
  o.max_rows = 3;
  const auto df = o.range_to_dataframe(o.get_range(wb));
  EXPECT_EQ(names(df), (std::vector<std::string>{"column_0", "column_1"}));
  EXPECT_EQ(texts(df, "column_0"), (std::vector<std::string>{"title", "null", "n"}));
  EXPECT_EQ(texts(df, "column_1"), (std::vector<std::string>{"null", "null", "s"}));
}

TEST(ExcelReader, SkippingEveryRowGivesATableWithoutColumns) {
  MemoryWorkbook wb;
  ExcelReaderBuilder o;
  // The sheet uses rows 0 to 8, nine in all, so nothing is left to serve even as a header.
  o.skip_rows = 9;
  EXPECT_EQ(o.range_to_dataframe(o.get_range(wb)).shape(), (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST(ExcelReader, SheetsByNameAndByIndex) {
  MemoryWorkbook wb;
  ExcelReaderBuilder o;
  // The sheet's single cell is taken as the header, so its text shows up as a column name.
  o.sheet = SheetName{"other"};
  EXPECT_EQ(names(o.range_to_dataframe(o.get_range(wb))), (std::vector<std::string>{"x"}));
  o.sheet = SheetIndex{1};
  EXPECT_EQ(names(o.range_to_dataframe(o.get_range(wb))), (std::vector<std::string>{"x"}));
  // Indexes count from zero and there are two sheets. This message differs from the workbook's
  // own, so the reader rejects the index itself.
  o.sheet = SheetIndex{3};
  try {
    (void)o.get_range(wb);
    FAIL() << "no error";
  } catch (const ondrel_io::IoError& e) {
    EXPECT_STREQ(e.what(), "format error: sheet index 3 out of bounds");
  }
  // An unknown name, by contrast, is passed on to the workbook, whose exception reaches the
  // caller.
  o.sheet = SheetName{"missing"};
  try {
    (void)o.get_range(wb);
    FAIL() << "no error";
  } catch (const ondrel_io::IoError& e) {
    EXPECT_STREQ(e.what(), "format error: no sheet missing");
  }
}

// Whole numbers lose their fraction and large ones are written without an exponent. A date stays
// the serial number it is stored as, an error cell gives its kind after a prefix, and an ISO
// duration passes through as text.
TEST(ExcelCells, TextsOfEveryKind) {
  EXPECT_EQ(cell_to_string(Cell()), "");
  EXPECT_EQ(cell_to_string(Cell::integer(-42)), "-42");
  EXPECT_EQ(cell_to_string(Cell::number(3.0)), "3");
  EXPECT_EQ(cell_to_string(Cell::number(0.1)), "0.1");
  EXPECT_EQ(cell_to_string(Cell::number(1e21)), "1000000000000000000000");
  EXPECT_EQ(cell_to_string(Cell::date_time(45292.25)), "45292.25");
  EXPECT_EQ(cell_to_string(Cell::boolean(true)), "true");
  EXPECT_EQ(cell_to_string(Cell::error(CellError::GettingData)), "#ERR:GettingData");
  EXPECT_EQ(cell_to_string(Cell::text(CellKind::DurationIso, "PT1H")), "PT1H");
}

}  // namespace
