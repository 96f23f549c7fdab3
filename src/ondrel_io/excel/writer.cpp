#include "ondrel_io/excel/writer.hpp"

#include <unistd.h>
#include <xlsxwriter.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string_view>

#include "ondrel_frame/series/string.hpp"
#include "ondrel_io/common.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/file.hpp"

namespace ondrel_io::excel {

using ondrel_frame::dataframe::DataFrame;
using ondrel_frame::series::AnySeries;
using ondrel_frame::series::Series;
using ondrel_frame::series::StringSeries;

namespace {

void check(lxw_error e) {
  if (e != LXW_NO_ERROR) throw IoError::format(lxw_strerror(e));
}

bool is_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// A text as a workbook's string cell holds it: readers turn each "_xHHHH_"
// into the character it names, so a text holding such a sequence itself gets
// its underscore escaped ("_x005F_"), and a NUL (which XML cannot hold and a C
// string would end at) becomes "_x0000_". The writer library escapes the
// other control characters the same way.
void escape_cell_text(std::string& out, std::string_view s) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\0') {
      out.append("_x0000_");
    } else if (c == '_' && i + 6 < s.size() && s[i + 1] == 'x' && is_hex(s[i + 2]) && is_hex(s[i + 3]) &&
               is_hex(s[i + 4]) && is_hex(s[i + 5]) && s[i + 6] == '_') {
      out.append("_x005F_");
    } else {
      out.push_back(c);
    }
  }
}

struct WorkbookDeleter {
  void operator()(lxw_workbook* wb) const noexcept { lxw_workbook_free(wb); }
};

class CellWriter {
 public:
  explicit CellWriter(lxw_worksheet* ws) : ws_(ws) {}

  void number(lxw_row_t row, lxw_col_t col, double v) {
    if (std::isfinite(v)) {
      check(worksheet_write_number(ws_, row, col, v, nullptr));
      return;
    }
    scratch_ = std::isnan(v) ? "NaN" : v > 0 ? "inf" : "-inf";
    check(worksheet_write_string(ws_, row, col, scratch_.c_str(), nullptr));
  }

  // A cell by its display text: a finite number, a boolean word of the
  // display ("true", "false"), else the text itself.
  void text(lxw_row_t row, lxw_col_t col, std::string_view s) {
    double v;
    if (common::parse_float_into(s, v) && std::isfinite(v)) {
      check(worksheet_write_number(ws_, row, col, v, nullptr));
    } else if (s == "true" || s == "false") {
      check(worksheet_write_boolean(ws_, row, col, s == "true", nullptr));
    } else {
      escape_cell_text(scratch_, s);
      check(worksheet_write_string(ws_, row, col, scratch_.c_str(), nullptr));
    }
  }

  // Table row `i` of `column` at (row, col).
  void write_cell(lxw_row_t row, lxw_col_t col, const AnySeries& column, std::size_t i) {
    // The common column types skip the display text: a double's shortest text
    // reads back as the same double, an integer's as its nearest double.
    if (const auto* f = column.as<Series<double>>()) {
      number(row, col, f->data[i]);
    } else if (const auto* l = column.as<Series<std::int64_t>>()) {
      check(worksheet_write_number(ws_, row, col, static_cast<double>(l->data[i]), nullptr));
    } else if (const auto* s = column.as<StringSeries>()) {
      text(row, col, s->data[i]);
    } else {
      text(row, col, column.display_value(i));
    }
  }

 private:
  lxw_worksheet* ws_;
  std::string scratch_;
};

}  // namespace

void ExcelWriterBuilder::write(const DataFrame& df, const std::string& path) const {
  // Created here first, so that a file that cannot be created reports the
  // system's own reason.
  try {
    ::close(file::create_for_writing(path));
  } catch (const IoError& e) {
    throw IoError::format(e.message());
  }
  // Rows go out as they are completed, which keeps memory flat for large tables.
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  std::unique_ptr<lxw_workbook, WorkbookDeleter> wb(workbook_new_opt(path.c_str(), &options));
  if (!wb) throw IoError::format("cannot create the workbook");
  lxw_worksheet* ws = workbook_add_worksheet(wb.get(), sheet_name.c_str());
  if (ws == nullptr) throw IoError::format("cannot add the worksheet '" + sheet_name + "'");
  CellWriter out(ws);
  const auto& cols = df.columns();
  if (cols.size() > LXW_COL_MAX) check(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE);
  std::size_t first = 0;
  if (write_header) {
    std::string name;
    for (std::size_t c = 0; c < cols.size(); ++c) {
      escape_cell_text(name, cols[c]->name());
      check(worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), name.c_str(), nullptr));
    }
    first = 1;
  }
  const std::size_t rows = df.nrows();
  if (rows > LXW_ROW_MAX - first) check(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols.size(); ++c) {
      if (cols[c]->is_null(r)) continue;
      out.write_cell(static_cast<lxw_row_t>(first + r), static_cast<lxw_col_t>(c), *cols[c], r);
    }
  }
  // Closing saves and frees the workbook, whatever the outcome.
  check(workbook_close(wb.release()));
}

void write_excel(const DataFrame& df, const std::string& path) { ExcelWriterBuilder().write(df, path); }

}  // namespace ondrel_io::excel
