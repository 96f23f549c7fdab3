// XLSB workbooks: the XLSX package layout with binary parts. Each part is a
// run of records, each a variable-length type and size then its data;
// workbook.bin lists the sheets, sharedStrings.bin the shared strings, and
// each sheet part its rows and cells.
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/memory.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/excel/internal/budget.hpp"
#include "ondrel_io/excel/internal/bytes.hpp"
#include "ondrel_io/excel/internal/kinds.hpp"
#include "ondrel_io/excel/internal/opc.hpp"
#include "ondrel_io/excel/internal/range_builder.hpp"
#include "ondrel_io/excel/internal/text.hpp"
#include "ondrel_io/excel/internal/zip.hpp"

namespace ondrel_io::excel::internal {

namespace {

constexpr const char* kFormat = "xlsb";
constexpr std::uint32_t kMaxRows = 1048576;
constexpr std::uint32_t kMaxCols = 16384;
// A cell's text holds at most 32767 characters.
constexpr std::uint32_t kMaxChars = 32767;

// A cell record's type decides how its data is read. worksheet_range relies on the cell types
// running unbroken from 1 to 11, with kCellRichString the one outlier at 62, so a new cell type
// outside that run must be let through its filter by name.
enum Record : std::uint32_t {
  kRowHeader = 0,
  kCellBlank = 1,
  kCellRk = 2,
  kCellError = 3,
  kCellBool = 4,
  kCellReal = 5,
  kCellString = 6,
  kCellSharedString = 7,
  kFormulaString = 8,
  kFormulaNumber = 9,
  kFormulaBool = 10,
  kFormulaError = 11,
  kSharedStringItem = 19,
  kCellRichString = 62,
  kSheet = 156,
};

[[noreturn]] void fail(const std::string& message) { throw IoError::format(std::string(kFormat) + ": " + message); }

// Calls `on_record(type, data)` for each record of a whole part.
template <class F>
void for_each_record(std::span<const std::uint8_t> part, F&& on_record) {
  std::size_t pos = 0;
  while (pos < part.size()) {
    // The type: one or two bytes of seven bits; the size: up to four.
    std::uint32_t type = part[pos] & 0x7Fu;
    // The high bit says a second byte follows, and its seven bits go above the first seven. For
    // 0x9C 0x01 this gives 0x1C | (1 << 7) = 28 + 128 = 156, which is kSheet.
    if ((part[pos++] & 0x80u) != 0) {
      if (pos == part.size()) fail("record header truncated");
      if ((part[pos] & 0x80u) != 0) fail("bad record type");
      type |= std::uint32_t{part[pos++]} << 7;
    }
    std::uint32_t size = 0;
    // Low seven bits come first: 0x80 0x02 gives 0 | (2 << 7) = 256. Four bytes make at most 28
    // bits, so the shift stays within 32; a fourth byte that still has its high bit set leads to a
    // failure on the next turn.
    for (int i = 0;; ++i) {
      if (pos == part.size()) fail("record header truncated");
      if (i == 4) fail("bad record size");
      const std::uint8_t b = part[pos++];
      size |= std::uint32_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80u) == 0) break;
    }
    // pos never exceeds part.size() here, so the subtraction cannot wrap, and a size equal to what
    // is left is accepted. The record handed on is a view into `part`, not a copy.
    if (size > part.size() - pos) fail("record runs past the end of its part");
    on_record(type, part.subspan(pos, size));
    pos += size;
  }
}

// An XLWideString: a 32-bit character count then UTF-16 code units.
std::string wide_string(ByteReader& r) {
  const std::uint32_t count = r.u32();
  // The count is checked before any units are taken, so a corrupt length is reported as such. A
  // count of 3 then takes 6 bytes.
  if (count > kMaxChars) fail("string of " + std::to_string(count) + " characters");
  const auto units = r.take(std::size_t{count} * 2);
  std::string out;
  append_utf16le(out, units.data(), count);
  return out;
}

class XlsbWorkbook : public Workbook {
 public:
  // bytes_ must stay declared before zip_, since members are initialised in declaration order and
  // zip_ is built from the bytes_ member, not from the parameter, which has been moved from.
  explicit XlsbWorkbook(std::string bytes) : bytes_(std::move(bytes)), zip_(bytes_, kFormat) {
    const std::vector<Relationship> package = read_relationships(zip_, "");
    const Relationship* doc = find_by_type(package, "officeDocument");
    const std::string workbook = doc != nullptr ? doc->target : "xl/workbook.bin";
    // A package whose main part is XML, as in an XLSX workbook, is refused here by its extension.
    if (!workbook.ends_with(".bin") || !zip_.has(workbook)) fail("no workbook part");
    const std::vector<Relationship> rels = read_relationships(zip_, workbook);
    const std::vector<std::uint8_t> data = read_part(workbook);
    for_each_record(data, [&](std::uint32_t type, std::span<const std::uint8_t> d) {
      if (type != kSheet) return;
      ByteReader r(d, kFormat);
      r.skip(8);
      const std::uint32_t id_len = r.u32();
      std::string id;
      // A length of 0xFFFFFFFF marks an absent string, with no units after it, so `id` stays
      // empty. It has to be tested before the length limit, which it would fail.
      if (id_len != 0xFFFFFFFF) {
        if (id_len > kMaxChars) fail("relationship id too long");
        const auto units = r.take(std::size_t{id_len} * 2);
        append_utf16le(id, units.data(), id_len);
      }
      std::string name = wide_string(r);
      const Relationship* rel = find_by_id(rels, id);
      if (!is_worksheet(rel)) return;
      // The entry copies the name before the next line moves it away, so these two lines cannot be
      // swapped. Both lists grow together and keep the order of the workbook's records.
      sheets_.push_back(SheetEntry{name, rel == nullptr ? std::string() : rel->target});
      names_.push_back(std::move(name));
    });
    const Relationship* sst = find_by_type(rels, "sharedStrings");
    if (sst != nullptr) shared_strings_ = sst->target;
  }

  const std::vector<std::string>& sheet_names() const noexcept override { return names_; }

  Range worksheet_range(std::string_view name) override {
    const SheetEntry* sheet = &find_sheet(zip_, sheets_, name, kFormat);
    RangeBuilder out(kMaxRows, kMaxCols, kFormat);
    return out.build([&] {
      // The shared strings go into the new builder's pool before anything else, so a string's
      // position in its part is also its index in the pool. They are read again on each call.
      // Without such a part the pool starts empty and any shared-string cell fails.
      if (!shared_strings_.empty() && zip_.has(shared_strings_)) {
        const std::vector<std::uint8_t> sst = read_part(shared_strings_);
        for_each_record(sst, [&](std::uint32_t type, std::span<const std::uint8_t> d) {
          if (type != kSharedStringItem) return;
          ByteReader r(d, kFormat);
          r.skip(1);  // rich-text and phonetic flags: the runs after the text are not read
          out.texts().add(wide_string(r));
        });
      }
      // Taken before the cells are read, because string cells add their own texts to the same
      // pool. Checking an index against the pool's later size would let a bad one pick up another
      // cell's text.
      const std::size_t shared = out.texts().size();
      const std::vector<std::uint8_t> data = read_part(sheet->part);
      std::uint32_t row = 0;
      bool in_row = false;
      for_each_record(data, [&](std::uint32_t type, std::span<const std::uint8_t> d) {
        ByteReader r(d, kFormat);
        if (type == kRowHeader) {
          // Row numbers are 0-based, so 1048575 is the last one accepted. The cell records that
          // follow carry only a column and belong to this row until the next header.
          row = r.u32();
          if (row >= kMaxRows) fail("row " + std::to_string(row) + " past the worksheet's limits");
          in_row = true;
          return;
        }
        if (type > kFormulaError && type != kCellRichString) return;
        // Blank cells are dropped without reaching the builder, and before the row check, so one
        // ahead of any row is no error.
        if (type == kCellBlank) return;
        if (!in_row) fail("cell before any row");
        const std::uint32_t col = r.u32();
        r.skip(4);  // style and flags
        switch (type) {
          case kCellRk: out.put(row, col, rk_cell(r.u32())); break;
          case kCellError:
          // A formula's result lies where a constant's value would, so both share a case; the data
          // after it is left unread.
          case kFormulaError: {
            const std::uint8_t code = r.u8();
            CellError e;
            if (!error_from_code(code, e)) fail("unknown error code " + std::to_string(code));
            out.put(row, col, Cell::error(e));
            break;
          }
          case kCellBool:
          case kFormulaBool: out.put(row, col, Cell::boolean(r.u8() != 0)); break;
          case kCellReal:
          case kFormulaNumber: out.put(row, col, Cell::number(r.f64())); break;
          case kCellString:
          case kFormulaString: out.put_text(row, col, CellKind::String, out.texts().add(wide_string(r))); break;
          case kCellRichString:
            r.skip(1);
            out.put_text(row, col, CellKind::String, out.texts().add(wide_string(r)));
            break;
          case kCellSharedString: {
            const std::uint32_t i = r.u32();
            if (i >= shared) fail("shared string index " + std::to_string(i) + " out of range");
            out.put_text(row, col, CellKind::String, i);
            break;
          }
          default: break;
        }
      });
    });
  }

 private:
  // Decompresses a whole part into memory piece by piece. `out` is declared outside the try so
  // that the handler can report how many bytes had arrived when memory ran out.
  std::vector<std::uint8_t> read_part(const std::string& name) const {
    std::vector<std::uint8_t> out;
    try {
      zip_.stream(name, [&](const char* p, std::size_t n) {
        reserve_more(out, n, kFormat, "bytes of a decompressed part");
        out.insert(out.end(), p, p + n);
      });
    } catch (const std::bad_alloc&) {
      throw base::MemoryLimit(std::string(kFormat) + ": part " + name + " of " + std::to_string(out.size()) +
                              " bytes or more does not fit in memory");
    }
    return out;
  }

  std::string bytes_;
  ZipArchive zip_;
  std::vector<SheetEntry> sheets_;
  std::vector<std::string> names_;
  std::string shared_strings_;
};

}  // namespace

std::unique_ptr<Workbook> open_xlsb(std::string bytes) { return std::make_unique<XlsbWorkbook>(std::move(bytes)); }

}  // namespace ondrel_io::excel::internal
