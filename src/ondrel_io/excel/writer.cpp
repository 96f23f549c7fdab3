#include "ondrel_io/excel/writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

#include "base/cancel.hpp"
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

// A worksheet's bounds and a cell text's longest length, in characters.
constexpr std::size_t kMaxRows = 1048576;
constexpr std::size_t kMaxCols = 16384;
constexpr std::size_t kMaxTextChars = 32767;

constexpr const char* kIndexOutOfRange = "Worksheet row or column index out of range.";

bool is_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

void append_hex4(std::string& out, unsigned v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out.append("_x");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[(v >> shift) & 0xF]);
  out.push_back('_');
}

// A text as a workbook's string cell holds it: readers turn each "_xHHHH_"
// into the character it names, so a text holding such a sequence itself gets
// its underscore escaped ("_x005F_"), and the characters XML cannot hold
// become "_xHHHH_": the control characters (NUL and carriage return included;
// tab and newline stay as they are), the noncharacters U+FFFE and U+FFFF and
// any encoded surrogate.
void escape_cell_text(std::string& out, std::string_view s) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const auto next = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    if (c < 0x20 && c != '\t' && c != '\n') {
      append_hex4(out, c);
    } else if ((c == 0xEF && next(1) == 0xBF && (next(2) == 0xBE || next(2) == 0xBF)) ||
               (c == 0xED && next(1) >= 0xA0 && next(1) <= 0xBF && (next(2) & 0xC0) == 0x80)) {
      append_hex4(out, ((c & 0x0Fu) << 12) | ((next(1) & 0x3Fu) << 6) | (next(2) & 0x3Fu));
      i += 2;
    } else if (c == '_' && i + 6 < s.size() && s[i + 1] == 'x' && is_hex(s[i + 2]) && is_hex(s[i + 3]) &&
               is_hex(s[i + 4]) && is_hex(s[i + 5]) && s[i + 6] == '_') {
      out.append("_x005F_");
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

std::size_t utf8_chars(std::string_view s) noexcept {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A text's length as a cell's limit counts it: in UTF-16 units, so a
// character beyond the basic plane counts twice.
std::size_t utf16_units(std::string_view s) noexcept {
  std::size_t n = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    n += ((c & 0xC0) != 0x80) + (c >= 0xF0);
  }
  return n;
}

void check_text_length(std::string_view s) {
  if (utf16_units(s) > kMaxTextChars) throw IoError::format("String exceeds Excel's limit of 32,767 characters.");
}

void append_xml_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      default: out.push_back(c);
    }
  }
}

void append_column_letters(std::string& out, std::size_t col) {
  char letters[4];
  int n = 0;
  for (std::size_t c = col + 1; c > 0; c = (c - 1) / 26) letters[n++] = static_cast<char>('A' + (c - 1) % 26);
  while (n > 0) out.push_back(letters[--n]);
}

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// The worksheet's XML, spooled to an anonymous temporary file so that memory
// stays flat however many rows the table has.
class SheetXml {
 public:
  SheetXml() : file_(std::tmpfile()) {
    if (!file_) throw IoError::format("cannot create a temporary file for the worksheet");
    buf_.reserve(kFlushAt + 4096);
  }

  void raw(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kFlushAt) flush();
  }

  void begin_row(std::size_t row) {
    row_ = row + 1;
    buf_.append("<row r=\"");
    append_uint(row_);
    buf_.append("\">");
  }
  void end_row() { raw("</row>"); }

  // A number cell holds the shortest text that reads back as the same double
  // (at most 17 significant digits), so every finite value survives the file.
  void number(std::size_t col, double v) {
    open_cell(col, nullptr);
    buf_.append("<v>");
    char digits[32];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    for (char* p = digits; p != r.ptr; ++p) buf_.push_back(*p == 'e' ? 'E' : *p);
    // "-0" alone would read back as the integer 0 in readers that type a
    // cell by its text; a point keeps the sign of a negative zero.
    if (v == 0 && std::signbit(v)) buf_.append(".0");
    buf_.append("</v></c>");
  }

  // A cell without a value.
  void empty_cell(std::size_t col) {
    buf_.append("<c r=\"");
    append_column_letters(buf_, col);
    append_uint(row_);
    buf_.append("\"/>");
  }

  void boolean(std::size_t col, bool v) {
    open_cell(col, "b");
    buf_.append(v ? "<v>1</v></c>" : "<v>0</v></c>");
  }

  // `escaped` is already in the cell's own escapes (escape_cell_text), and
  // its text within the length limit (check_text_length).
  void text(std::size_t col, std::string_view escaped) {
    open_cell(col, "inlineStr");
    const bool keep_space = !escaped.empty() && (is_space(escaped.front()) || is_space(escaped.back()));
    buf_.append(keep_space ? "<is><t xml:space=\"preserve\">" : "<is><t>");
    append_xml_escaped(buf_, escaped);
    buf_.append("</t></is></c>");
  }

  // Hands the finished file over (rewound), for the archive to read.
  std::FILE* finish() {
    flush();
    if (std::fflush(file_.get()) != 0 || std::fseek(file_.get(), 0, SEEK_SET) != 0)
      throw IoError::format("cannot write the temporary worksheet file");
    return file_.release();
  }

 private:
  static constexpr std::size_t kFlushAt = std::size_t{1} << 16;

  static bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  void append_uint(std::size_t v) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    buf_.append(digits, r.ptr);
  }

  void open_cell(std::size_t col, const char* type) {
    if (buf_.size() >= kFlushAt) flush();
    buf_.append("<c r=\"");
    append_column_letters(buf_, col);
    append_uint(row_);
    if (type != nullptr) {
      buf_.append("\" t=\"");
      buf_.append(type);
    }
    buf_.append("\">");
  }

  void flush() {
    if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), file_.get()) != buf_.size())
      throw IoError::format("cannot write the temporary worksheet file");
    buf_.clear();
  }

  std::unique_ptr<std::FILE, FileCloser> file_;
  std::string buf_;
  std::size_t row_ = 0;
};

class CellWriter {
 public:
  explicit CellWriter(SheetXml& out) : out_(out) {}

  void number(std::size_t col, double v) {
    if (std::isfinite(v)) {
      out_.number(col, v);
      return;
    }
    out_.text(col, std::isnan(v) ? "NaN" : v > 0 ? "inf" : "-inf");
  }

  // A cell by its display text: a finite number, a boolean word of the
  // display ("true", "false"), else the text itself.
  void text(std::size_t col, std::string_view s) {
    double v;
    if (common::parse_float_into(s, v) && std::isfinite(v)) {
      out_.number(col, v);
    } else if (s == "true" || s == "false") {
      out_.boolean(col, s == "true");
    } else {
      check_text_length(s);
      escape_cell_text(scratch_, s);
      out_.text(col, scratch_);
    }
  }

  // Table row `i` of `column` in column `col` of the current row.
  void write_cell(std::size_t col, const AnySeries& column, std::size_t i) {
    // The common column types skip the display text: a double's shortest text
    // reads back as the same double, an integer's as its nearest double.
    if (const auto* f = column.as<Series<double>>()) {
      number(col, f->data[i]);
    } else if (const auto* l = column.as<Series<std::int64_t>>()) {
      out_.number(col, static_cast<double>(l->data[i]));
    } else if (const auto* s = column.as<StringSeries>()) {
      text(col, s->data[i]);
    } else {
      text(col, column.display_value(i));
    }
  }

  void header(std::size_t col, std::string_view name) {
    check_text_length(name);
    escape_cell_text(scratch_, name);
    out_.text(col, scratch_);
  }

 private:
  SheetXml& out_;
  std::string scratch_;
};

// The worksheet's opening, with the extent of its `rows` by `cols` cells.
std::string sheet_xml_head(std::size_t cols, std::size_t rows) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><dimension ref=\"A1";
  if (cols > 0 && rows > 0) {
    out.append(":");
    append_column_letters(out, cols - 1);
    out.append(std::to_string(rows));
  }
  out.append("\"/><sheetData>");
  return out;
}

constexpr std::string_view kContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/xl/workbook.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
    "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
    "<Override PartName=\"/xl/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
    "</Types>";

constexpr std::string_view kRootRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"xl/workbook.xml\"/></Relationships>";

constexpr std::string_view kWorkbookRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
    "Target=\"worksheets/sheet1.xml\"/>"
    "<Relationship Id=\"rId2\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.xml\"/></Relationships>";

constexpr std::string_view kStyles =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
    "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
    "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
    "</styleSheet>";

// A sheet name as the workbook can hold it: 1 to 31 characters, none of
// []:*?/\ and not starting or ending with an apostrophe.
void check_sheet_name(const std::string& name) {
  if (name.empty() || utf8_chars(name) > 31) throw IoError::format("Worksheet name exceeds Excel's limit of 31 characters.");
  if (name.find_first_of("[]:*?/\\") != std::string::npos)
    throw IoError::format("Worksheet name cannot contain invalid characters: '[ ] : * ? / \\ '");
  if (name.front() == '\'' || name.back() == '\'')
    throw IoError::format("Worksheet name cannot start or end with an apostrophe.");
}

std::string workbook_xml(const std::string& sheet_name) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
      "<sheets><sheet name=\"";
  append_xml_escaped(out, sheet_name);
  out.append("\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
  return out;
}

// Opens `path` for writing, creating it when missing but leaving its bytes
// as they are, and closes it again. Throws IoError::Format with the system's
// description when it cannot be opened, base::Cancelled when Ctrl-C stopped
// the open (of a FIFO that no process reads).
void open_for_writing(const std::string& path) {
  const base::file::Opened f = base::file::open_with(path, O_WRONLY | O_CREAT);
  if (f.nul_in_path) throw IoError::format("file name contained an unexpected NUL byte");
  if (f.cancelled) throw base::Cancelled();
  if (!f.ok()) throw IoError::format(IoError::os(f.os_error).message());
  ::close(f.fd);
}

struct ArchiveDiscarder {
  void operator()(zip_t* za) const noexcept { zip_discard(za); }
};

// The archive being written. zip_close compresses every entry, the longest
// step for a large sheet; it asks the cancel callback between its steps.
class Archive {
 public:
  explicit Archive(const std::string& path) {
    int err = 0;
    za_.reset(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
    if (!za_) throw IoError::format("cannot create the workbook");
    zip_register_cancel_callback_with_state(za_.get(), &Archive::on_progress, nullptr, this);
  }

  // Adds a part whose bytes live in static storage or in `keep` (held until close).
  void add_text(const char* name, std::string_view bytes) {
    add(name, zip_source_buffer(za_.get(), bytes.data(), bytes.size(), 0));
  }
  void add_file(const char* name, std::FILE* f) {
    zip_source_t* src = zip_source_filep(za_.get(), f, 0, -1);
    if (src == nullptr) std::fclose(f);
    add(name, src);
  }

  void close() {
    if (zip_close(za_.get()) != 0) {
      if (cancelled_) throw base::Cancelled();
      throw IoError::format(std::string("cannot write the workbook: ") + zip_strerror(za_.get()));
    }
    za_.release();
  }

 private:
  static int on_progress(zip_t*, void* self) {
    auto* a = static_cast<Archive*>(self);
    if (!a->cancelled_) a->cancelled_ = base::cancel_requested();
    return a->cancelled_ ? 1 : 0;
  }

  void add(const char* name, zip_source_t* src) {
    const zip_int64_t index = src == nullptr ? -1 : zip_file_add(za_.get(), name, src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      if (src != nullptr) zip_source_free(src);
      throw IoError::format(std::string("cannot write the workbook: ") + zip_strerror(za_.get()));
    }
    // The fastest deflate level: a sheet's XML repeats itself so much that
    // the higher levels shrink it little more, at several times the time.
    zip_set_file_compression(za_.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  }

  std::unique_ptr<zip_t, ArchiveDiscarder> za_;
  bool cancelled_ = false;
};

}  // namespace

void ExcelWriterBuilder::write(const DataFrame& df, const std::string& path) const {
  // Everything that can refuse the table is settled, and the sheet written
  // to its temporary file, before the path is touched: a refused write
  // leaves a file already there as it was.
  check_sheet_name(sheet_name);
  const auto& cols = df.columns();
  if (cols.size() > kMaxCols) throw IoError::format(kIndexOutOfRange);
  const std::size_t first = write_header ? 1 : 0;
  const std::size_t rows = df.nrows();
  if (rows > kMaxRows - first) throw IoError::format(kIndexOutOfRange);

  SheetXml sheet;
  sheet.raw(sheet_xml_head(cols.size(), first + (cols.empty() ? 0 : rows)));
  CellWriter out(sheet);
  if (write_header && !cols.empty()) {
    sheet.begin_row(0);
    for (std::size_t c = 0; c < cols.size(); ++c) out.header(c, cols[c]->name());
    sheet.end_row();
  }
  base::CancelCounter cancel(std::uint64_t{1} << 14);
  for (std::size_t r = 0; r < rows; ++r) {
    // A row of nulls is left out, as a sheet has no empty rows of its own;
    // the last one keeps a valueless cell, so that the sheet's used range
    // still reaches the table's last row.
    bool open = false;
    for (std::size_t c = 0; c < cols.size(); ++c) {
      if (cols[c]->is_null(r)) continue;
      if (!open) sheet.begin_row(first + r), open = true;
      out.write_cell(c, *cols[c], r);
    }
    if (!open && r + 1 == rows && !cols.empty()) sheet.begin_row(first + r), sheet.empty_cell(0), open = true;
    if (open) sheet.end_row();
    cancel.add(cols.size() + 1);
  }
  sheet.raw("</sheetData></worksheet>");

  // Opened without truncation, only to report the system's own reason for
  // a path that cannot be written; the archive is written to a temporary
  // file beside it and renamed over it once complete.
  open_for_writing(path);
  Archive archive(path);
  const std::string workbook = workbook_xml(sheet_name);
  archive.add_text("[Content_Types].xml", kContentTypes);
  archive.add_text("_rels/.rels", kRootRels);
  archive.add_text("xl/workbook.xml", workbook);
  archive.add_text("xl/_rels/workbook.xml.rels", kWorkbookRels);
  archive.add_text("xl/styles.xml", kStyles);
  archive.add_file("xl/worksheets/sheet1.xml", sheet.finish());
  archive.close();
}

void write_excel(const DataFrame& df, const std::string& path) { ExcelWriterBuilder().write(df, path); }

}  // namespace ondrel_io::excel
