/*
 * Encodes a table as an Avro container: magic, metadata map, sync marker, then one data block
 * closed by the same marker. write_avro derives the schema once and uses it both for the header
 * and for the cells, so the declared types and the encoded bytes agree. Each column is first
 * resolved to a CellSource, which picks the storage type once; encode_rows then walks row by row
 * and lets encode_cell switch on that choice. Lengths, counts and integers all go through
 * zigzag_encode_i64.
 */
#include "ondrel_io/avro/writer.hpp"

#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "base/cancel.hpp"
#include "ondrel_frame/series/series.hpp"
#include "ondrel_frame/series/string.hpp"
#include "ondrel_io/error.hpp"

namespace ondrel_io::avro {

using Kind = AvroType::Kind;
using ondrel_frame::DataFrame;
using ondrel_frame::series::AnySeries;
using ondrel_frame::series::Series;
using ondrel_frame::series::StringSeries;

namespace {

constexpr char kMagic[4] = {'O', 'b', 'j', 0x01};
// The multiplier and increment of Knuth's MMIX linear congruential generator.
constexpr std::uint64_t kMarkerMul = 6364136223846793005ULL;
constexpr std::uint64_t kMarkerInc = 1442695040888963407ULL;

[[noreturn]] void fail(std::string message) { throw IoError::format(std::move(message)); }

// How one column's cells are encoded: straight from the column's storage for
// the system's own columns, through the cell text for anything else.
struct CellSource {
  enum class From : std::uint8_t { I64, I32, I16, I8, U64, U32, U16, U8, F32, F64, Str, Text };
  From from = From::Text;
  const void* data = nullptr;
  const StringSeries* strings = nullptr;
  const AnySeries* column = nullptr;
  AvroType type;
};

// On a match, s keeps a bare pointer into the series' storage, so the column must outlive s and
// stay unchanged. On a mismatch s is untouched, which lets calls be chained with ||.
template <class T>
bool take(const AnySeries& c, CellSource::From tag, CellSource& s) {
  if (const auto* series = c.as<Series<T>>()) {
    s.from = tag;
    s.data = series->data.data();
    return true;
  }
  return false;
}

// A column whose storage type is not matched keeps From::Text and is encoded from its display
// text. Boolean has no such fallback and throws here, before a row is encoded.
CellSource source_of(const AnySeries& c, const AvroType& type) {
  using F = CellSource::From;
  CellSource s;
  s.column = &c;
  s.type = type;
  switch (type.kind) {
    case Kind::Boolean:
      if (!take<std::uint8_t>(c, F::U8, s)) fail("expected u8 series for boolean column '" + std::string(c.name()) + "'");
      break;
    case Kind::Long:
      // The chain stops at the first matching integer width; the narrower types are widened to 64
      // bits when a cell is written.
      take<std::int64_t>(c, F::I64, s) || take<std::int32_t>(c, F::I32, s) || take<std::int16_t>(c, F::I16, s) ||
          take<std::int8_t>(c, F::I8, s) || take<std::uint64_t>(c, F::U64, s) || take<std::uint32_t>(c, F::U32, s) ||
          take<std::uint16_t>(c, F::U16, s);
      break;
    case Kind::Float: take<float>(c, F::F32, s); break;
    case Kind::Double: take<double>(c, F::F64, s); break;
    default:
      if ((s.strings = c.as<StringSeries>())) s.from = F::Str;
  }
  return s;
}

template <class T>
T parse_cell(const std::string& text, const char* what) {
  T v{};
  std::string_view t = text;
  // from_chars accepts no leading '+', so one is dropped: "+5" parses as 5. "+-1" keeps its sign
  // and is therefore rejected, as is a lone "+".
  if (t.size() > 1 && t.front() == '+' && t[1] != '-') t.remove_prefix(1);
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be used up: "12x" stops at the x and fails, and so does a value out of T's
  // range.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size())
    fail("cannot parse '" + text + "' as " + what);
  return v;
}

void append_raw(std::string& out, const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); }

void encode_cell(std::string& out, const CellSource& s, std::size_t row) {
  using F = CellSource::From;
  // A union value starts with its branch index as a zigzag varint, so branch 1 is the byte 2. A
  // null has no bytes after its index.
  if (s.type.nullable) {
    // Branch 0 is "null": every union written here puts it first.
    if (s.column->is_null(row)) return out.push_back(0);
    out.push_back(2);
  }
  switch (s.from) {
    case F::I64: return zigzag_encode_i64(out, static_cast<const std::int64_t*>(s.data)[row]);
    case F::I32: return zigzag_encode_i64(out, static_cast<const std::int32_t*>(s.data)[row]);
    case F::I16: return zigzag_encode_i64(out, static_cast<const std::int16_t*>(s.data)[row]);
    case F::I8: return zigzag_encode_i64(out, static_cast<const std::int8_t*>(s.data)[row]);
    case F::U64: return zigzag_encode_i64(out, static_cast<std::int64_t>(static_cast<const std::uint64_t*>(s.data)[row]));
    case F::U32: return zigzag_encode_i64(out, static_cast<const std::uint32_t*>(s.data)[row]);
    case F::U16: return zigzag_encode_i64(out, static_cast<const std::uint16_t*>(s.data)[row]);
    // Avro booleans are a single byte, 0 or 1, so any nonzero cell becomes 1.
    case F::U8: return out.push_back(static_cast<const std::uint8_t*>(s.data)[row] != 0 ? 1 : 0);
    // Avro stores floats and doubles as little-endian IEEE bytes without a length; copying the
    // memory as it is relies on a little-endian host.
    case F::F32: return append_raw(out, static_cast<const float*>(s.data) + row, 4);
    case F::F64: return append_raw(out, static_cast<const double*>(s.data) + row, 8);
    case F::Str: return write_avro_string_to(out, s.strings->data[row]);
    case F::Text: break;
  }
  // Reached only by columns without a direct source. The text is parsed back for the numeric
  // kinds, and a text that does not parse throws.
  const std::string text = s.column->display_value(row);
  switch (s.type.kind) {
    case Kind::Long: return zigzag_encode_i64(out, parse_cell<std::int64_t>(text, "long"));
    case Kind::Float: {
      const float f = parse_cell<float>(text, "float");
      return append_raw(out, &f, 4);
    }
    case Kind::Double: {
      const double d = parse_cell<double>(text, "double");
      return append_raw(out, &d, 8);
    }
    default: return write_avro_string_to(out, text);
  }
}

std::string encode_rows(const DataFrame& df, const AvroSchema& schema) {
  std::vector<CellSource> sources;
  sources.reserve(df.ncols());
  // Schema fields are matched to columns by position, not by name, so both must have the same
  // order and length.
  for (std::size_t c = 0; c < df.ncols(); ++c) sources.push_back(source_of(*df.columns()[c], schema.fields[c].type));
  std::string block;
  // A first guess at the size: most cells take a few bytes.
  block.reserve(df.nrows() * df.ncols() * 4);
  const std::size_t rows = df.nrows();
  base::CancelCounter cancel;
  for (std::size_t r = 0; r < rows; ++r) {
    // Counts cells rather than rows, so wide tables advance the counter faster; the 1 keeps it
    // moving for a table without columns.
    cancel.add(sources.size() + 1);
    for (const CellSource& s : sources) encode_cell(block, s, r);
  }
  return block;
}

}  // namespace

void zigzag_encode_i64(std::string& out, std::int64_t v) {
  // Folds the sign into the lowest bit, so 0, -1, 1, -2 become 0, 1, 2, 3 and small negative
  // numbers stay short. v >> 63 is all ones for a negative v, and the left shift is done unsigned
  // to avoid signed overflow.
  std::uint64_t n = (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  // Seven bits go out at a time, lowest first, with the high bit set while more follow: 100 folds
  // to 200 and is written as C8 01.
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

void write_avro_string_to(std::string& out, std::string_view s) {
  zigzag_encode_i64(out, static_cast<std::int64_t>(s.size()));
  out.append(s);
}

void write_avro_bytes_to(AvroOutput& out, std::string_view bytes) {
  std::string len;
  zigzag_encode_i64(len, static_cast<std::int64_t>(bytes.size()));
  out.write(len);
  out.write(bytes);
}

SyncMarker sync_marker(std::uint64_t columns, std::uint64_t rows) noexcept {
  // The arithmetic wraps modulo 2^64 by design. Bytes i and i + 8 are taken from the same bit
  // position, but of different multiples of the product.
  const std::uint64_t s = columns * kMarkerMul + rows;
  SyncMarker m{};
  for (std::size_t i = 0; i < m.size(); ++i)
    m[i] = static_cast<std::uint8_t>((s * kMarkerInc * (i + 1)) >> (8 * (i % 8)));
  return m;
}

void write_avro(AvroOutput& out, const DataFrame& df) {
  const AvroSchema schema = dataframe_to_schema(df);
  const std::uint64_t rows = df.nrows();
  const SyncMarker marker = sync_marker(df.ncols(), rows);

  out.write(kMagic, 4);
  std::string head;
  // The metadata map opens with its entry count, here the schema and the codec; the two must
  // change together.
  zigzag_encode_i64(head, 2);
  write_avro_string_to(head, "avro.schema");
  out.write(head);
  write_avro_bytes_to(out, schema_to_json(schema));
  head.clear();
  write_avro_string_to(head, "avro.codec");
  write_avro_string_to(head, "null");
  // A count of 0 ends the map; without it a reader would take the marker for another block of
  // entries.
  zigzag_encode_i64(head, 0);
  out.write(head);
  out.write(marker.data(), marker.size());
  if (rows == 0) return;

  const std::string block = encode_rows(df, schema);
  head.clear();
  // The block starts with its row count and then its size in bytes, so it has to be fully encoded
  // before this prefix can be written.
  zigzag_encode_i64(head, static_cast<std::int64_t>(rows));
  zigzag_encode_i64(head, static_cast<std::int64_t>(block.size()));
  out.write(head);
  out.write(block);
  // Must be the header's marker again, since readers compare the two to check where the block
  // ends.
  out.write(marker.data(), marker.size());
}

}  // namespace ondrel_io::avro
