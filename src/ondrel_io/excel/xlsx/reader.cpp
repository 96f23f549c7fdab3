// XLSX workbooks: a zip package of XML parts. The workbook part lists the
// sheets in order, each naming its part through the workbook's
// relationships, whose type tells a worksheet from a chart, dialog or macro
// sheet; text cells mostly refer to the shared-strings part by index.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ondrel_io/common.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/excel/internal/kinds.hpp"
#include "ondrel_io/excel/internal/opc.hpp"
#include "ondrel_io/excel/internal/range_builder.hpp"
#include "ondrel_io/excel/internal/xml.hpp"
#include "ondrel_io/excel/internal/zip.hpp"

namespace ondrel_io::excel::internal {

namespace {

constexpr const char* kFormat = "xlsx";
constexpr std::uint32_t kMaxRows = 1048576;
constexpr std::uint32_t kMaxCols = 16384;

[[noreturn]] void fail(const std::string& message) { throw IoError::format(std::string(kFormat) + ": " + message); }

class WorkbookHandler : public XmlHandler {
 public:
  WorkbookHandler(const std::vector<Relationship>& rels, std::vector<SheetEntry>& out) : rels_(rels), out_(out) {}
  void start(std::string_view, std::string_view local, XmlAttributes attrs) override {
    if (local != "sheet") return;
    const char* name = attrs.get("name");
    const char* id = attrs.get("id");
    if (name == nullptr || id == nullptr) fail("sheet without a name or relationship id");
    const Relationship* r = find_by_id(rels_, id);
    if (!is_worksheet(r)) return;
    out_.push_back(SheetEntry{name, r == nullptr ? std::string() : r->target});
  }
  void end(std::string_view, std::string_view) override {}
  void text(std::string_view) override {}

 private:
  const std::vector<Relationship>& rels_;
  std::vector<SheetEntry>& out_;
};

// <sst><si><t>plain</t></si><si><r><t>rich</t></r><r><t> runs</t></r></si>;
// the phonetic runs (<rPh>) are not part of the text.
class SharedStringsHandler : public XmlHandler {
 public:
  explicit SharedStringsHandler(TextPool& pool) : pool_(pool) {}
  void start(std::string_view, std::string_view local, XmlAttributes) override {
    if (local == "si") {
      in_si_ = true;
      buf_.clear();
    } else if (local == "rPh") {
      ++in_phonetic_;
    } else if (local == "t" && in_si_ && in_phonetic_ == 0) {
      collecting_ = true;
    }
  }
  void end(std::string_view, std::string_view local) override {
    if (local == "t") {
      collecting_ = false;
    } else if (local == "rPh") {
      if (in_phonetic_ > 0) --in_phonetic_;
    } else if (local == "si" && in_si_) {
      unescape_hex_chars(buf_);
      pool_.add(buf_);
      in_si_ = false;
    }
  }
  void text(std::string_view data) override {
    if (collecting_) buf_.append(data);
  }

 private:
  TextPool& pool_;
  std::string buf_;
  bool in_si_ = false;
  bool collecting_ = false;
  int in_phonetic_ = 0;
};

// A cell reference such as "B7": 0-based (row, column). Throws for anything
// else or past the sheet's limits.
void parse_reference(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
  std::size_t i = 0;
  std::uint32_t c = 0;
  while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z' && i < 3) c = c * 26 + static_cast<std::uint32_t>(ref[i++] - 'A' + 1);
  std::uint32_t r = 0;
  const std::size_t digits = i;
  while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9' && i - digits < 7) r = r * 10 + static_cast<std::uint32_t>(ref[i++] - '0');
  if (digits == 0 || i == digits || i != ref.size() || c > kMaxCols || r == 0 || r > kMaxRows) {
    fail("bad cell reference '" + std::string(ref) + "'");
  }
  row = r - 1;
  col = c - 1;
}

std::uint32_t parse_row_number(std::string_view text) {
  std::uint32_t r = 0;
  if (text.empty() || text.size() > 7) fail("bad row number '" + std::string(text) + "'");
  for (char ch : text) {
    if (ch < '0' || ch > '9') fail("bad row number '" + std::string(text) + "'");
    r = r * 10 + static_cast<std::uint32_t>(ch - '0');
  }
  if (r == 0 || r > kMaxRows) fail("bad row number '" + std::string(text) + "'");
  return r - 1;
}

// A number, shared-string index, boolean, error or date may stand between
// XML blanks ("<v> 1 </v>"), which are not part of it; a text keeps its own.
void trim_xml_blanks(std::string& value) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const std::size_t last = value.find_last_not_of(kBlanks);
  if (last == std::string::npos) {
    value.clear();
    return;
  }
  value.erase(last + 1);
  value.erase(0, value.find_first_not_of(kBlanks));
}

enum class CellType : std::uint8_t { Number, Shared, Formula, Inline, Bool, Error, Date };

CellType parse_cell_type(const char* t) {
  if (t == nullptr) return CellType::Number;
  const std::string_view s(t);
  if (s == "n") return CellType::Number;
  if (s == "s") return CellType::Shared;
  if (s == "str") return CellType::Formula;
  if (s == "inlineStr") return CellType::Inline;
  if (s == "b") return CellType::Bool;
  if (s == "e") return CellType::Error;
  if (s == "d") return CellType::Date;
  fail("unknown cell type '" + std::string(s) + "'");
}

class SheetHandler : public XmlHandler {
 public:
  // The first `shared_count` texts of the pool are the shared strings.
  SheetHandler(RangeBuilder& out, std::size_t shared_count) : out_(out), shared_count_(shared_count) {}

  void start(std::string_view, std::string_view local, XmlAttributes attrs) override {
    if (local == "c") {
      const char* ref = attrs.get("r");
      if (ref != nullptr) {
        parse_reference(ref, row_, col_);
      } else {
        if (next_col_ >= kMaxCols) fail("too many cells in a row");
        row_ = current_row_;
        col_ = next_col_;
      }
      type_ = parse_cell_type(attrs.get("t"));
      styled_ = attrs.get("s") != nullptr;
      value_.clear();
      inline_.clear();
      seen_value_ = false;
      has_inline_ = false;
      seen_inline_ = false;
      in_cell_ = true;
    } else if (local == "v" && in_cell_ && !in_inline_) {
      // A cell holds one value: a second <v> or <is> is not read into the first.
      collecting_ = seen_value_ ? nullptr : &value_;
      seen_value_ = true;
    } else if (local == "is" && in_cell_) {
      in_inline_ = true;
    } else if (local == "rPh") {
      ++in_phonetic_;
    } else if (local == "t" && in_inline_ && !seen_inline_ && in_phonetic_ == 0) {
      collecting_ = &inline_;
      has_inline_ = true;
    } else if (local == "row") {
      const char* r = attrs.get("r");
      current_row_ = r != nullptr ? parse_row_number(r) : current_row_ + (seen_row_ ? 1 : 0);
      if (current_row_ >= kMaxRows) fail("too many rows");
      seen_row_ = true;
      next_col_ = 0;
    }
  }

  void end(std::string_view, std::string_view local) override {
    if (local == "v" || local == "t") {
      collecting_ = nullptr;
    } else if (local == "is" && in_inline_) {
      in_inline_ = false;
      seen_inline_ = true;
    } else if (local == "rPh") {
      if (in_phonetic_ > 0) --in_phonetic_;
    } else if (local == "c" && in_cell_) {
      in_cell_ = false;
      // An inline-string cell's value is its <is> text, whatever a <v>
      // beside it says; other cells read their <v> alone. A cell without a
      // value (or with an empty <v/>, or one of blanks alone where the value
      // is no text) is empty; one without a style either
      // is there only to mark the sheet's extent (a table's trailing null
      // rows), so it still counts in the used range.
      const bool is_inline = type_ == CellType::Inline;
      if (is_inline) {
        value_.swap(inline_);
      } else if (type_ != CellType::Formula) {
        trim_xml_blanks(value_);
      }
      if (is_inline ? has_inline_ : !value_.empty()) {
        emit();
      } else if (!styled_) {
        out_.put_blank(row_, col_);
      }
      current_row_ = row_;
      next_col_ = col_ + 1;
    }
  }

  void text(std::string_view data) override {
    if (collecting_ != nullptr) collecting_->append(data);
  }

 private:
  void emit() {
    switch (type_) {
      case CellType::Number: {
        double v;
        if (!common::parse_float_into(value_, v)) fail("bad number '" + value_ + "'");
        out_.put(row_, col_, Cell::number(v));
        return;
      }
      case CellType::Shared: {
        std::int64_t i;
        if (!common::parse_int_into(value_, i) || i < 0 || i > 0xFFFFFFFFLL) fail("bad shared string index '" + value_ + "'");
        if (static_cast<std::uint64_t>(i) >= shared_count_) fail("shared string index " + value_ + " out of range");
        out_.put_text(row_, col_, CellKind::String, static_cast<std::uint32_t>(i));
        return;
      }
      case CellType::Formula:
      case CellType::Inline:
        unescape_hex_chars(value_);
        out_.put_text(row_, col_, CellKind::String, out_.texts().add(value_));
        return;
      case CellType::Bool:
        if (value_ != "0" && value_ != "1") fail("bad boolean '" + value_ + "'");
        out_.put(row_, col_, Cell::boolean(value_ == "1"));
        return;
      case CellType::Error: {
        CellError e;
        if (!parse_error_literal(value_, e)) fail("unknown error value '" + value_ + "'");
        out_.put(row_, col_, Cell::error(e));
        return;
      }
      case CellType::Date:
        out_.put_text(row_, col_, CellKind::DateTimeIso, out_.texts().add(value_));
        return;
    }
  }

 private:
  RangeBuilder& out_;
  std::size_t shared_count_;
  std::uint32_t current_row_ = 0;
  std::uint32_t next_col_ = 0;
  bool seen_row_ = false;
  std::uint32_t row_ = 0;
  std::uint32_t col_ = 0;
  CellType type_ = CellType::Number;
  std::string value_;   // the first <v>
  std::string inline_;  // the runs of the first <is>, end to end
  bool seen_value_ = false;
  bool has_inline_ = false;
  bool seen_inline_ = false;
  bool styled_ = false;
  bool in_cell_ = false;
  bool in_inline_ = false;
  std::string* collecting_ = nullptr;
  int in_phonetic_ = 0;
};

class XlsxWorkbook : public Workbook {
 public:
  explicit XlsxWorkbook(std::string bytes) : bytes_(std::move(bytes)), zip_(bytes_, kFormat) {
    const std::vector<Relationship> package = read_relationships(zip_, "");
    const Relationship* doc = find_by_type(package, "officeDocument");
    const std::string workbook = doc != nullptr ? doc->target : "xl/workbook.xml";
    if (!workbook.ends_with(".xml") || !zip_.has(workbook)) fail("no workbook part");
    const std::vector<Relationship> rels = read_relationships(zip_, workbook);
    WorkbookHandler h(rels, sheets_);
    parse_xml_part(zip_, workbook, h);
    names_.reserve(sheets_.size());
    for (const SheetEntry& s : sheets_) names_.push_back(s.name);
    const Relationship* sst = find_by_type(rels, "sharedStrings");
    if (sst != nullptr) shared_strings_ = sst->target;
  }

  const std::vector<std::string>& sheet_names() const noexcept override { return names_; }

  Range worksheet_range(std::string_view name) override {
    const SheetEntry* sheet = &find_sheet(zip_, sheets_, name, kFormat);
    RangeBuilder out(kMaxRows, kMaxCols, kFormat);
    return out.build([&] {
      if (!shared_strings_.empty() && zip_.has(shared_strings_)) {
        SharedStringsHandler sst(out.texts());
        parse_xml_part(zip_, shared_strings_, sst);
      }
      SheetHandler h(out, out.texts().size());
      parse_xml_part(zip_, sheet->part, h);
    });
  }

 private:
  std::string bytes_;
  ZipArchive zip_;
  std::vector<SheetEntry> sheets_;
  std::vector<std::string> names_;
  std::string shared_strings_;
};

}  // namespace

std::unique_ptr<Workbook> open_xlsx(std::string bytes) { return std::make_unique<XlsxWorkbook>(std::move(bytes)); }

}  // namespace ondrel_io::excel::internal
