/*
 * Decodes an Avro object container file into a DataFrame in one forward pass over an AvroInput.
 * The header comes first: magic, metadata map and sync marker, with the schema in the metadata
 * fixing the number and types of the Column builders. Blocks of rows follow, and since values
 * carry no tags, the columns must be read in schema order within a row and a decoder has to
 * consume exactly the bytes of its value. When the blocks end, the builders become series and are
 * moved into the table. An error on the way is thrown and the partly filled columns are dropped.
 */
#include "ondrel_io/avro/reader.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "base/utf8.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_frame/series/series.hpp"
#include "ondrel_frame/series/string.hpp"
#include "ondrel_io/error.hpp"

namespace ondrel_io::avro {

using Kind = AvroType::Kind;
using ondrel_frame::DataFrame;
using ondrel_frame::series::Mask;
using ondrel_frame::series::Series;
using ondrel_frame::series::StringData;
using ondrel_frame::series::StringSeries;

namespace {

constexpr std::uint8_t kMagic[4] = {'O', 'b', 'j', 0x01};
constexpr int kMaxVarintBytes = 10;
// Rows of fields that are all "null" take no bytes, so nothing in the file
// bounds their count: a block may hold at most this many in all.
constexpr std::uint64_t kMaxBytelessRows = std::uint64_t{1} << 31;
// Inputs of unknown size are read in steps of this much, so that memory
// follows the bytes that actually arrive rather than a length read from them.
constexpr std::size_t kGrowthStep = std::size_t{1} << 20;

[[noreturn]] void fail(std::string message) { throw IoError::format(std::move(message)); }

[[noreturn]] void fail_eof(std::uint64_t n, const AvroInput& in) {
  fail("unexpected EOF reading " + std::to_string(n) + " bytes: " + in.failure());
}

// The rest of a varint whose first byte `b0` has been read.
std::int64_t varint_after(AvroInput& in, int b0) {
  // Seven payload bits per byte, lowest group first: the bytes AC 02 give 0x2C | 2 << 7 = 300.
  std::uint64_t n = static_cast<std::uint64_t>(b0 & 0x7F);
  int b = b0;
  for (int i = 1; (b & 0x80) != 0; ++i) {
    if (i == kMaxVarintBytes) fail("varint too long");
    b = in.get();
    if (b < 0) fail("failed to read varint byte: " + in.failure());
    // Nine bytes fill bits 0 to 62, so the tenth adds just bit 63, and a continuation bit there is
    // refused. Stopping here also keeps the shift below from reaching 70, past the width of the
    // type.
    if (i == kMaxVarintBytes - 1) {
      if ((b & 0x80) != 0) fail("varint too long");
      n |= static_cast<std::uint64_t>(b & 1) << 63;
      break;
    }
    n |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
  }
  // Undoes the zigzag: the low bit is the sign, and 0 - 1 in unsigned arithmetic is all ones,
  // which flips the shifted value. So 300 gives 150, and 3 gives 1 ^ ~0 = -2.
  return static_cast<std::int64_t>((n >> 1) ^ (0 - (n & 1)));
}

// `n` bytes appended to `out`, never allocating more than the input holds.
void append_exact(AvroInput& in, std::string& out, std::uint64_t n) {
  if (const auto left = in.remaining()) {
    // Checked before the resize, so a huge length in a short file fails here without a huge
    // allocation.
    if (n > *left) fail_eof(n, in);
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n));
    if (!in.read_exact(out.data() + at, static_cast<std::size_t>(n))) fail_eof(n, in);
    return;
  }
  for (std::uint64_t done = 0; done < n;) {
    // A length of 2.5 MiB is taken as 1 MiB, 1 MiB and 0.5 MiB, and an input that ends early stops
    // the growth at the step that failed.
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(kGrowthStep, n - done));
    const std::size_t at = out.size();
    out.resize(at + step);
    if (!in.read_exact(out.data() + at, step)) fail_eof(n, in);
    done += step;
  }
}

std::uint64_t length(AvroInput& in, const char* negative_message) {
  const std::int64_t n = zigzag_decode_i64(in);
  // Lengths are signed in the file; without this test the cast below would turn -1 into the
  // largest unsigned value.
  if (n < 0) fail(negative_message);
  return static_cast<std::uint64_t>(n);
}

void check_utf8(std::string_view s, const char* prefix) {
  if (!base::utf8::is_valid(s)) fail(prefix + base::utf8::error_description(s));
}

// One column under construction: values by storage class, and the null flags
// of a column that has them.
struct Column {
  AvroType type;
  // Set for a plain null column too, whose rows are stored as masked zeros in `ints`. When set, a
  // row must add exactly one mask entry; when unset, the mask stays empty and build ignores it.
  bool has_mask = false;
  std::vector<std::int64_t> ints;    // Null, Int, Long
  std::vector<double> reals;         // Float, Double
  std::vector<std::uint8_t> flags;   // Boolean
  std::string bytes;                 // String, Bytes
  std::vector<std::size_t> offsets;  // String, Bytes: row starts, then the end
  Mask mask;

  // The leading 0 lets row i span offsets[i] to offsets[i + 1], so there is one more offset than
  // rows: "ab", null, "c" gives 0, 2, 2, 3.
  explicit Column(AvroType t) : type(t), has_mask(t.nullable || t.kind == Kind::Null), offsets{0} {}

  // A null still takes a slot in the value store, a zero or an empty range, so that values and
  // mask stay equally long and row numbers line up.
  void push_null() {
    mask.push_back(1);
    switch (type.kind) {
      case Kind::Boolean: flags.push_back(0); break;
      case Kind::Float:
      case Kind::Double: reals.push_back(0.0); break;
      case Kind::String:
      case Kind::Bytes: offsets.push_back(bytes.size()); break;
      default: ints.push_back(0);
    }
  }

  void read_text(AvroInput& in, bool utf8) {
    const std::uint64_t n = length(in, utf8 ? "negative string length" : "negative bytes length");
    const std::size_t at = bytes.size();
    append_exact(in, bytes, n);
    // This view points into `bytes`, so the repaired copy has to be made before the resize, and
    // the view must not be used after it.
    const std::string_view got(bytes.data() + at, bytes.size() - at);
    if (!base::utf8::is_valid(got)) {
      if (utf8) fail("invalid UTF-8 in Avro string: " + base::utf8::error_description(got));
      // Bytes columns end up as string series, so invalid sequences are repaired here. The repair
      // can change the length, which is why the end offset is taken afterwards.
      std::string repaired = base::utf8::lossy(got);
      bytes.resize(at);
      bytes += repaired;
    }
    offsets.push_back(bytes.size());
  }

  void read_value(AvroInput& in) {
    if (type.nullable) {
      // A union value starts with its branch number. For ["null","long"] the bytes 02 0A are
      // branch 1 and then the value 5, while a single 00 is a null row.
      const std::int64_t branch = zigzag_decode_i64(in);
      const std::int64_t null_branch = type.null_first ? 0 : 1;
      // In a union of null with null both branches are null rows. Returning here matters because
      // push_null adds the mask entry itself; falling through would add two for one row.
      if (branch == null_branch || (branch == 1 - null_branch && type.kind == Kind::Null)) return push_null();
      if (branch != 1 - null_branch) fail("unexpected union index: " + std::to_string(branch));
      mask.push_back(0);
    }
    switch (type.kind) {
      case Kind::Null: return push_null();
      case Kind::Boolean: {
        const int b = in.get();
        if (b < 0) fail("failed to read boolean: " + in.failure());
        flags.push_back(b != 0 ? 1 : 0);
        return;
      }
      case Kind::Int:
        // The value is reduced to its low 32 bits, then stored as 64 bits, so int and long columns
        // come out as the same series type.
        ints.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(zigzag_decode_i64(in))));
        return;
      case Kind::Long: ints.push_back(zigzag_decode_i64(in)); return;
      case Kind::Float: {
        float f;
        if (!in.read_exact(&f, 4)) fail("failed to read f32: " + in.failure());
        // Widening to double is exact; float and double columns share one store and one series
        // type.
        reals.push_back(static_cast<double>(f));
        return;
      }
      case Kind::Double: {
        double d;
        if (!in.read_exact(&d, 8)) fail("failed to read f64: " + in.failure());
        reals.push_back(d);
        return;
      }
      case Kind::String: return read_text(in, true);
      case Kind::Bytes: return read_text(in, false);
    }
  }

  template <class T>
  std::unique_ptr<ondrel_frame::series::AnySeries> numeric(const std::string& name, std::vector<T> values) {
    // The mask is moved out along with the values, so a column can be built just once.
    if (!has_mask) return std::make_unique<Series<T>>(name, std::move(values));
    return std::make_unique<Series<T>>(Series<T>::with_nulls(name, std::move(values), std::move(mask)));
  }

  std::unique_ptr<ondrel_frame::series::AnySeries> build(const std::string& name) {
    try {
      switch (type.kind) {
        case Kind::Boolean: return numeric(name, std::move(flags));
        case Kind::Float:
        case Kind::Double: return numeric(name, std::move(reals));
        case Kind::String:
        case Kind::Bytes: {
          StringData data = StringData::from_parts(std::move(bytes), std::move(offsets));
          if (!has_mask) return std::make_unique<StringSeries>(name, std::move(data));
          return std::make_unique<StringSeries>(StringSeries::with_nulls(name, std::move(data), std::move(mask)));
        }
        default: return numeric(name, std::move(ints));
      }
    } catch (const ondrel_frame::FrameError& e) {
      fail(std::string("series error: ") + e.what());
    }
  }
};

DataFrame build_dataframe(const AvroSchema& schema, std::vector<Column>& columns) {
  std::vector<ondrel_frame::dataframe::SeriesBox> boxes;
  boxes.reserve(columns.size());
  // Column i was made from field i, so the shared index is what pairs a name with its data.
  for (std::size_t i = 0; i < columns.size(); ++i) boxes.push_back(columns[i].build(schema.fields[i].name));
  return base::error::rewrap<IoError, ondrel_frame::FrameError>([&] { return DataFrame(std::move(boxes)); });
}

SyncMarker read_marker(AvroInput& in) {
  SyncMarker m;
  if (!in.read_exact(m.data(), m.size())) fail_eof(m.size(), in);
  return m;
}

// The row count opening a block; nothing at a clean end of the input.
std::optional<std::int64_t> block_count(AvroInput& in) {
  const int b0 = in.get();
  if (b0 < 0) {
    // Running out before the first byte of a count is the normal end of the file. Once that byte
    // has been read, a missing one is an error in varint_after.
    if (in.at_end()) return std::nullopt;
    fail("failed to read varint byte: " + in.failure());
  }
  return varint_after(in, b0);
}

}  // namespace

std::int64_t zigzag_decode_i64(AvroInput& in) {
  const int b0 = in.get();
  if (b0 < 0) fail("failed to read varint byte: " + in.failure());
  return varint_after(in, b0);
}

std::string read_avro_string(AvroInput& in) {
  const std::uint64_t n = length(in, "negative string length");
  std::string s;
  append_exact(in, s, n);
  check_utf8(s, "invalid UTF-8 in Avro string: ");
  return s;
}

AvroHeader read_avro_header(AvroInput& in) {
  std::uint8_t magic[4];
  if (!in.read_exact(magic, 4)) fail_eof(4, in);
  if (std::memcmp(magic, kMagic, 4) != 0) fail("invalid Avro magic bytes (expected Obj\\x01)");

  std::unordered_map<std::string, std::string> meta;
  for (;;) {
    const std::int64_t count = zigzag_decode_i64(in);
    if (count == 0) break;
    // A negative count stands for its magnitude, with the block's byte size written next: -3 is
    // followed by a size and then three pairs. The size must be consumed, or it would be read as
    // the first key's length.
    if (count < 0) (void)zigzag_decode_i64(in);  // the block's byte size, not needed
    // The magnitude of the most negative count has no signed form.
    const std::uint64_t entries = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    for (std::uint64_t i = 0; i < entries; ++i) {
      std::string key = read_avro_string(in);
      std::string value;
      append_exact(in, value, length(in, "negative bytes length"));
      // A repeated key keeps its last value, also across blocks. Values are held as raw bytes, and
      // UTF-8 is dealt with below for the two entries used.
      meta.insert_or_assign(std::move(key), std::move(value));
    }
  }
  AvroHeader header;
  // Read before the metadata is interpreted; the input then stands at the first data block when
  // the header is returned.
  header.sync = read_marker(in);

  const auto schema = meta.find("avro.schema");
  if (schema == meta.end()) fail("missing avro.schema in metadata");
  check_utf8(schema->second, "avro.schema is not valid UTF-8: ");
  header.schema = parse_schema(schema->second);

  const auto codec = meta.find("avro.codec");
  // The lossy conversion keeps the name printable in the error message even if its bytes are not
  // valid UTF-8.
  header.codec = codec == meta.end() ? "null" : base::utf8::lossy(codec->second);
  if (header.codec != "null") fail("unsupported Avro codec: " + header.codec + " (only 'null' is supported)");
  return header;
}

DataFrame read_avro(AvroInput& in) {
  const AvroHeader header = read_avro_header(in);
  const auto& fields = header.schema.fields;
  std::vector<Column> columns;
  columns.reserve(fields.size());
  for (const auto& f : fields) columns.emplace_back(f.type);
  const bool byteless =
      std::all_of(fields.begin(), fields.end(), [](const AvroField& f) { return f.type == AvroType{}; });

  std::uint64_t byteless_rows = 0;
  std::uint64_t rows_read = 0;
  base::CancelCounter cancel;
  // Every row takes at least a byte of the file (rows of only null fields are
  // bounded apart), so the columns grow with the file; a file whose table
  // memory cannot hold ends in a refusal naming the rows read.
  try {
    while (const auto count = block_count(in)) {
      base::check_cancel();
      // A zero count ends the data at once: no byte size or marker is read after it.
      if (*count == 0) break;
      if (*count < 0) fail("negative row count");
      (void)zigzag_decode_i64(in);  // the block's byte size: not trusted, not needed
      const auto rows = static_cast<std::uint64_t>(*count);
      // Without fields there is nothing to decode, so the loop is skipped whatever the count says,
      // and the marker is still checked.
      if (!fields.empty()) {
        if (byteless) {
          // The sum runs across blocks, so many small blocks cannot together get past the cap.
          byteless_rows += rows;
          if (rows > kMaxBytelessRows || byteless_rows > kMaxBytelessRows)
            fail("row count " + std::to_string(rows) + " too large for rows of only null fields");
        }
        for (std::uint64_t r = 0; r < rows; ++r) {
          // The work reported is the row's cells plus one, so wide rows count for more than narrow
          // ones.
          cancel.add(columns.size() + 1);
          for (Column& c : columns) c.read_value(in);
          ++rows_read;
        }
      }
      // Besides damaged data, this catches a row count or schema that does not fit the bytes:
      // decoding then stops at the wrong place and the marker differs.
      if (read_marker(in) != header.sync) fail("sync marker mismatch");
    }
    // Stays inside the try because turning the columns into a table can run out of memory as well.
    return build_dataframe(header.schema, columns);
  } catch (const std::bad_alloc&) {
    throw base::MemoryLimit("an Avro table of " + std::to_string(rows_read) + " rows of " +
                            std::to_string(columns.size()) + " columns does not fit in memory");
  }
}

}  // namespace ondrel_io::avro
