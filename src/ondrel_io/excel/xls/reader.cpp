// Legacy workbooks: BIFF8 records in the compound file's "Workbook" stream.
// The globals substream names the sheets (with the stream offset of each
// one's records) and holds the shared strings; a sheet's substream holds its
// cells, and may hold substreams of its own (an embedded chart, BOF to EOF,
// with cached values of its own in cell records). Records longer than 8224
// bytes go on in CONTINUE records, and a string split there starts its next
// part with a fresh option byte.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/little_endian.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/excel/internal/bytes.hpp"
#include "ondrel_io/excel/internal/kinds.hpp"
#include "ondrel_io/excel/internal/range_builder.hpp"
#include "ondrel_io/excel/internal/text.hpp"
#include "ondrel_io/excel/xls/compound.hpp"

namespace ondrel_io::excel::internal {

namespace {

constexpr const char* kFormat = "xls";
constexpr std::uint32_t kMaxRows = 65536;
constexpr std::uint32_t kMaxCols = 256;
// A sheet opens with at most some fifteen records before its WSBOOL.
constexpr int kSheetOpeningRecords = 64;
// WSBOOL's fDialog bit, in its first byte.
constexpr std::uint8_t kDialogFlag = 0x10;

enum Record : std::uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kFilePass = 0x002F,
  kContinue = 0x003C,
  kWsBool = 0x0081,
  kBoundSheet = 0x0085,
  kMulRk = 0x00BD,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kDimensions = 0x0200,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kRk = 0x027E,
  kBof = 0x0809,
  kArray = 0x0221,
  kTable = 0x0236,
  kShrFmla = 0x04BC,
};

[[noreturn]] void fail(const std::string& message) { throw IoError::format(std::string(kFormat) + ": " + message); }

struct RecordView {
  std::uint16_t type;
  std::size_t offset;  // of the record's header in the stream
  std::span<const std::uint8_t> data;
};

// The records of a stream from an offset on.
class Records {
 public:
  Records(std::span<const std::uint8_t> stream, std::size_t offset) : stream_(stream), pos_(offset) {
    if (offset > stream.size()) fail("sheet offset past the end of the stream");
  }
  bool next(RecordView& out) {
    if (pos_ == stream_.size()) return false;
    if (stream_.size() - pos_ < 4) fail("record header truncated");
    const std::uint16_t type = base::load_le<std::uint16_t>(stream_.data() + pos_);
    const std::size_t len = base::load_le<std::uint16_t>(stream_.data() + pos_ + 2);
    if (len > stream_.size() - pos_ - 4) fail("record runs past the end of the stream");
    out = RecordView{type, pos_, stream_.subspan(pos_ + 4, len)};
    pos_ += 4 + len;
    cancel_.add();
    return true;
  }
  // The record after the current one, without moving past it.
  bool peek(RecordView& out) {
    const std::size_t keep = pos_;
    const bool ok = next(out);
    pos_ = keep;
    return ok;
  }

 private:
  std::span<const std::uint8_t> stream_;
  std::size_t pos_;
  base::CancelCounter cancel_;
};

// A record's data and its CONTINUE records read as one, with the rule for
// strings split between them.
class ContinuedReader {
 public:
  void add(std::span<const std::uint8_t> part) { parts_.push_back(part); }

  std::uint8_t u8() {
    settle();
    if (part_ == parts_.size()) fail("string table truncated");
    return parts_[part_][pos_++];
  }
  std::uint16_t u16() {
    const std::uint16_t lo = u8();
    return static_cast<std::uint16_t>(lo | (u8() << 8));
  }
  std::uint32_t u32() {
    const std::uint32_t lo = u16();
    return lo | (std::uint32_t{u16()} << 16);
  }
  void skip(std::uint64_t n) {
    while (n > 0) {
      settle();
      if (part_ == parts_.size()) fail("string table truncated");
      const std::size_t here = std::min<std::uint64_t>(n, parts_[part_].size() - pos_);
      pos_ += here;
      n -= here;
    }
  }

  // `count` characters, one or two bytes each as `high` says; when a record
  // ends before them, the next starts with a new option byte for the rest.
  void chars(std::string& out, std::size_t count, bool high) {
    while (count > 0) {
      if (part_ < parts_.size() && pos_ == parts_[part_].size()) {
        ++part_;
        pos_ = 0;
        if (part_ == parts_.size() || parts_[part_].empty()) fail("string truncated");
        high = (parts_[part_][pos_++] & 1) != 0;
      }
      if (part_ >= parts_.size()) fail("string truncated");
      const std::size_t width = high ? 2 : 1;
      const std::size_t avail = (parts_[part_].size() - pos_) / width;
      if (avail == 0) fail("string character split between records");
      const std::size_t n = std::min(avail, count);
      const std::uint8_t* p = parts_[part_].data() + pos_;
      if (high) {
        append_utf16le(out, p, n);
      } else {
        append_latin1(out, p, n);
      }
      pos_ += n * width;
      count -= n;
    }
  }

  // An XLUnicodeRichExtendedString (the string table's entries) or, with
  // `extended` false, an XLUnicodeString.
  std::string unicode_string(bool extended) {
    const std::size_t count = u16();
    const std::uint8_t flags = u8();
    std::uint16_t runs = 0;
    std::uint32_t ext = 0;
    if (extended && (flags & 0x08) != 0) runs = u16();
    if (extended && (flags & 0x04) != 0) ext = u32();
    std::string out;
    chars(out, count, (flags & 1) != 0);
    skip(std::uint64_t{runs} * 4 + ext);
    return out;
  }

 private:
  void settle() {
    while (part_ < parts_.size() && pos_ == parts_[part_].size()) {
      ++part_;
      pos_ = 0;
    }
  }

  std::vector<std::span<const std::uint8_t>> parts_;
  std::size_t part_ = 0;
  std::size_t pos_ = 0;
};

struct Sheet {
  std::string name;
  std::uint32_t offset;
};

// A ShortXLUnicodeString (sheet names): an 8-bit count, the option byte, the characters.
std::string short_string(ByteReader& r) {
  const std::size_t count = r.u8();
  const bool high = (r.u8() & 1) != 0;
  std::string out;
  const auto p = r.take(count * (high ? 2 : 1));
  if (high) {
    append_utf16le(out, p.data(), count);
  } else {
    append_latin1(out, p.data(), count);
  }
  return out;
}

class XlsWorkbook : public Workbook {
 public:
  explicit XlsWorkbook(std::string bytes) : bytes_(std::move(bytes)) {
    const std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size());
    const xls::CompoundFile file(all);
    auto stream = file.stream("Workbook");
    if (!stream) {
      if (file.stream("Book")) fail("BIFF5 workbooks are not supported");
      fail("no Workbook stream");
    }
    stream_ = std::move(*stream);
    read_globals();
  }

  const std::vector<std::string>& sheet_names() const noexcept override { return names_; }

  Range worksheet_range(std::string_view name) override {
    const Sheet* sheet = nullptr;
    for (const Sheet& s : sheets_) {
      if (s.name == name) {
        sheet = &s;
        break;
      }
    }
    if (sheet == nullptr) fail("no worksheet named '" + std::string(name) + "'");
    RangeBuilder out(kMaxRows, kMaxCols, kFormat);
    return out.build([&] {
      TextPool& pool = out.texts();
      pool.reserve(strings_.size());
      for (const std::string& s : strings_) pool.add(s);
      read_sheet(*sheet, out);
    });
  }

 private:
  void check_bof(Records& records) {
    RecordView r;
    if (!records.next(r) || r.type != kBof || r.data.size() < 4) fail("substream does not start with BOF");
    const unsigned version = base::load_le<std::uint16_t>(r.data.data());
    if (version != 0x0600) fail("only BIFF8 workbooks are supported");
  }

  void read_globals() {
    const std::span<const std::uint8_t> s(stream_);
    Records records(s, 0);
    check_bof(records);
    // The look into each sheet's opening records is work the host is asked
    // about too: a stream of many sheet records costs that many looks.
    base::CancelCounter looks;
    RecordView r;
    while (records.next(r)) {
      if (r.type == kEof) break;
      if (r.type == kFilePass) fail("encrypted workbooks are not supported");
      if (r.type == kBoundSheet) {
        ByteReader b(r.data, kFormat);
        const std::uint32_t offset = b.u32();
        b.skip(1);
        const std::uint8_t kind = b.u8();
        std::string name = short_string(b);
        // Chart sheets, macro sheets and modules are kinds of their own; a
        // dialog sheet is of the worksheet kind and tells what it is in its
        // substream. None of them is a worksheet.
        if (kind != 0) continue;
        looks.add(kSheetOpeningRecords);
        if (is_dialog_sheet(offset)) continue;
        sheets_.push_back(Sheet{name, offset});
        names_.push_back(std::move(name));
      } else if (r.type == kSst) {
        ContinuedReader c;
        c.add(r.data);
        RecordView more;
        while (records.peek(more) && more.type == kContinue) {
          records.next(more);
          c.add(more.data);
        }
        (void)c.u32();  // total references
        const std::uint32_t unique = c.u32();
        // Each entry takes at least three bytes, so the count is checked as
        // the entries are read rather than trusted up front.
        for (std::uint32_t i = 0; i < unique; ++i) strings_.push_back(c.unicode_string(true));
      }
    }
  }

  // Whether the substream at `offset` is a dialog sheet's: its WSBOOL record
  // says so, among the few records that open a sheet before its dimensions
  // and cells. Only so many records are looked at, so that a workbook of
  // many sheets costs little to open however long their substreams are; a
  // substream that cannot be walked is left for the reading of the sheet to
  // refuse.
  bool is_dialog_sheet(std::uint32_t offset) const noexcept {
    const std::span<const std::uint8_t> s(stream_);
    std::size_t pos = offset;
    for (int i = 0; i < kSheetOpeningRecords && pos <= s.size() && s.size() - pos >= 4; ++i) {
      const std::uint16_t type = base::load_le<std::uint16_t>(s.data() + pos);
      const std::size_t len = base::load_le<std::uint16_t>(s.data() + pos + 2);
      if (len > s.size() - pos - 4) return false;
      if (type == kWsBool) return len >= 1 && (s[pos + 4] & kDialogFlag) != 0;
      if (type == kDimensions || type == kEof || (i > 0 && type == kBof)) return false;
      pos += 4 + len;
    }
    return false;
  }

  void read_sheet(const Sheet& sheet, RangeBuilder& out) {
    const std::span<const std::uint8_t> s(stream_);
    Records records(s, sheet.offset);
    check_bof(records);
    RecordView r;
    while (records.next(r)) {
      if (r.type == kEof) return;
      ByteReader b(r.data, kFormat);
      switch (r.type) {
        case kNumber: {
          const auto [row, col] = position(b);
          b.skip(2);
          out.put(row, col, Cell::number(b.f64()));
          break;
        }
        case kRk: {
          const auto [row, col] = position(b);
          b.skip(2);
          out.put(row, col, rk_cell(b.u32()));
          break;
        }
        case kMulRk: {
          const auto [row, first] = position(b);
          if (r.data.size() < 6 || (r.data.size() - 6) % 6 != 0) fail("bad MULRK record");
          const std::size_t n = (r.data.size() - 6) / 6;
          for (std::size_t i = 0; i < n; ++i) {
            b.skip(2);
            out.put(row, static_cast<std::uint32_t>(first + i), rk_cell(b.u32()));
          }
          const std::uint16_t last = b.u16();
          if (std::size_t{last} + 1 != first + n) fail("bad MULRK record");
          break;
        }
        case kLabelSst: {
          const auto [row, col] = position(b);
          b.skip(2);
          const std::uint32_t index = b.u32();
          if (index >= strings_.size()) fail("shared string index " + std::to_string(index) + " out of range");
          out.put_text(row, col, CellKind::String, index);
          break;
        }
        case kLabel: {
          const auto [row, col] = position(b);
          b.skip(2);
          ContinuedReader c;
          c.add(r.data.subspan(6));
          out.put_text(row, col, CellKind::String, out.texts().add(c.unicode_string(false)));
          break;
        }
        case kBoolErr: {
          const auto [row, col] = position(b);
          b.skip(2);
          const std::uint8_t value = b.u8();
          const std::uint8_t is_error = b.u8();
          out.put(row, col, value_cell(value, is_error != 0));
          break;
        }
        case kFormula: formula(b, records, out); break;
        case kBof: skip_substream(records); break;
        default: break;
      }
    }
    fail("sheet substream without EOF");
  }

  // Past the EOF that closes a substream whose BOF has just been read; the
  // records between, nested substreams included, are not the sheet's.
  static void skip_substream(Records& records) {
    std::size_t depth = 1;
    RecordView r;
    while (records.next(r)) {
      if (r.type == kBof) {
        ++depth;
      } else if (r.type == kEof && --depth == 0) {
        return;
      }
    }
    fail("embedded substream without EOF");
  }

  static Cell value_cell(std::uint8_t value, bool is_error) {
    if (!is_error) return Cell::boolean(value != 0);
    CellError e;
    if (!error_from_code(value, e)) fail("unknown error code " + std::to_string(value));
    return Cell::error(e);
  }

  // A formula's cached result: a number, or a tagged value whose text (when
  // it is one) follows in a STRING record.
  void formula(ByteReader& b, Records& records, RangeBuilder& out) {
    const auto [row, col] = position(b);
    b.skip(2);
    const auto value = b.take(8);
    if (value[6] != 0xFF || value[7] != 0xFF) {
      ByteReader v(value, kFormat);
      out.put(row, col, Cell::number(v.f64()));
      return;
    }
    switch (value[0]) {
      case 0: {
        RecordView s;
        // Shared, array and table formula records may come between the two.
        while (records.peek(s) && (s.type == kShrFmla || s.type == kArray || s.type == kTable)) records.next(s);
        if (!records.next(s) || s.type != kString) fail("formula text result without its STRING record");
        ContinuedReader c;
        c.add(s.data);
        RecordView more;
        while (records.peek(more) && more.type == kContinue) {
          records.next(more);
          c.add(more.data);
        }
        out.put_text(row, col, CellKind::String, out.texts().add(c.unicode_string(false)));
        return;
      }
      case 1: out.put(row, col, Cell::boolean(value[2] != 0)); return;
      case 2: out.put(row, col, value_cell(value[2], true)); return;
      case 3: return;  // the empty text
      default: fail("unknown formula result type " + std::to_string(value[0]));
    }
  }

  static std::pair<std::uint32_t, std::uint32_t> position(ByteReader& b) {
    const std::uint32_t row = b.u16();
    const std::uint32_t col = b.u16();
    return {row, col};
  }

  std::string bytes_;
  std::vector<std::uint8_t> stream_;
  std::vector<Sheet> sheets_;
  std::vector<std::string> names_;
  std::vector<std::string> strings_;
};

}  // namespace

std::unique_ptr<Workbook> open_xls(std::string bytes) { return std::make_unique<XlsWorkbook>(std::move(bytes)); }

}  // namespace ondrel_io::excel::internal
