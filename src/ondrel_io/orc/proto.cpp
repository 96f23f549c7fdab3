/*
 * Reads and writes ORC metadata as protobuf messages by hand, without generated code. On reading,
 * parse_fields walks over the keys of a message and offers each to a handler, which either
 * consumes the value or leaves it to be skipped; a nested message is cut out as a span and parsed
 * the same way. On writing, small helpers append fields to a string, and a nested message is built
 * in a scratch string first because its length precedes it. Members whose fields are absent keep
 * their defaults. Malformed input throws IoError.
 */
#include "ondrel_io/orc/proto.hpp"

#include <array>
#include <functional>
#include <utility>

#include "base/utf8.hpp"
#include "ondrel_io/error.hpp"

namespace ondrel_io::orc {

namespace {

IoError format(std::string message) { return IoError::format(std::move(message)); }

// A view into the same bytes, not a copy, so it must not outlive them.
std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// One message's bytes, read field by field.
class Fields {
 public:
  // Borrows the bytes, and the spans returned by bytes() point into them as well.
  explicit Fields(std::span<const std::uint8_t> bytes) : b_(bytes) {}

  bool more() const noexcept { return pos_ < b_.size(); }

  // The next key: field number and wire type.
  std::pair<std::uint64_t, WireType> key() {
    const std::uint64_t k = varint();
    const auto wire = static_cast<std::uint8_t>(k & 7);
    // The low three bits are the wire type and the rest is the field number: 0x1A = 26 gives field
    // 3, wire type 2. Types 3, 4, 6 and 7 are refused, since the end of their value would be
    // unknown.
    if (wire != 0 && wire != 1 && wire != 2 && wire != 5)
      throw format("unknown protobuf wire type: " + std::to_string(wire));
    return {k >> 3, static_cast<WireType>(wire)};
  }
  std::uint64_t varint() {
    const Varint v = decode_varint(b_.subspan(pos_));
    pos_ += v.length;
    return v.value;
  }
  // Valid directly after key(), while pos_ still stands at the start of the value.
  void skip(WireType wire) { pos_ += skip_field(b_.subspan(pos_), wire); }
  // A length-delimited value; `truncated` names the failure when it runs past the end.
  std::span<const std::uint8_t> bytes(const char* truncated) {
    const std::uint64_t n = varint();
    // Compares with what is left instead of testing pos_ + n, which could wrap for a huge n.
    if (n > b_.size() - pos_) throw format(truncated);
    const auto out = b_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }
  // Returns an owned string in which invalid UTF-8 has been replaced, so it may differ from the
  // stored bytes.
  std::string text(const char* truncated) { return base::utf8::lossy(as_text(bytes(truncated))); }
  // A list of numbers: packed under wire type 2, else one varint.
  template <class Push>
  void numbers(WireType wire, Push&& push) {
    // An unpacked list repeats the key for each number, so one call pushes one number and the list
    // grows over several calls.
    if (wire != WireType::LengthDelimited) {
      push(varint());
      return;
    }
    const std::uint64_t n = varint();
    // The packed region may claim more than there is: the varint that
    // meets the end of the bytes reports it.
    const std::uint64_t end = n > b_.size() - pos_ ? b_.size() + 1 : pos_ + n;
    while (pos_ < end) push(varint());
  }

 private:
  std::span<const std::uint8_t> b_;
  // Never passes b_.size(): each advance is checked against the remaining bytes first. The
  // subtractions b_.size() - pos_ depend on this.
  std::size_t pos_ = 0;
};

// The handler returns true once it has consumed the value, or false with the value still unread.
// Returning false after reading would make skip start at the wrong byte and throw off all the keys
// that follow.
template <class Handle>
void parse_fields(std::span<const std::uint8_t> bytes, Handle&& handle) {
  Fields f(bytes);
  while (f.more()) {
    const auto [field, wire] = f.key();
    if (!handle(f, field, wire)) f.skip(wire);
  }
}

// Accepts 0 to count - 1, so count must equal the number of enumerators and these must be numbered
// from 0 without gaps. The name_of tables are indexed without a check and rely on it. `what` is
// the start of the error text, as in "unknown ORC type kind: 18".
template <class E>
E checked_enum(std::uint64_t v, std::uint64_t count, const char* what) {
  if (v >= count) throw format(std::string(what) + std::to_string(v));
  return static_cast<E>(v);
}

// Writes the key as a single byte, which is a complete varint only below 128, so the field number
// must be below 16. Field 3 with wire type 2 gives 3 * 8 + 2 = 0x1A.
void put_key(std::string& out, std::uint32_t field, WireType wire) {
  out.push_back(static_cast<char>(field * 8 + static_cast<std::uint8_t>(wire)));
}
// Writes a zero as well, which list elements need: leaving one out would shift those after it.
void put_varint_field(std::string& out, std::uint32_t field, std::uint64_t v) {
  put_key(out, field, WireType::Varint);
  encode_varint(out, v);
}
// Leaves out a zero, which a reader takes from the member's default. Those defaults are 0 except
// for compression_block_size, which starts at kDefaultBlockSize.
void put_nonzero(std::string& out, std::uint32_t field, std::uint64_t v) {
  if (v != 0) put_varint_field(out, field, v);
}

// The handler does not look at the wire type and reads these fields as varints. If a field occurs
// twice, the later value wins.
StripeInformation parse_stripe(std::span<const std::uint8_t> b) {
  StripeInformation s;
  parse_fields(b, [&](Fields& f, std::uint64_t field, WireType) {
    switch (field) {
      case 1: s.offset = f.varint(); return true;
      case 2: s.index_length = f.varint(); return true;
      case 3: s.data_length = f.varint(); return true;
      case 4: s.footer_length = f.varint(); return true;
      case 5: s.number_of_rows = f.varint(); return true;
      default: return false;
    }
  });
  return s;
}

OrcType parse_type(std::span<const std::uint8_t> b) {
  OrcType t;
  parse_fields(b, [&](Fields& f, std::uint64_t field, WireType wire) {
    switch (field) {
      case 1: t.kind = checked_enum<TypeKind>(f.varint(), 18, "unknown ORC type kind: "); return true;
      // Accepts packed and unpacked lists. The numbers are column ids, indexes into Footer::types.
      case 2: f.numbers(wire, [&](std::uint64_t v) { t.subtypes.push_back(static_cast<std::uint32_t>(v)); }); return true;
      // Names are kept in file order; for a Struct, name i belongs to subtype i.
      case 3: t.field_names.push_back(f.text("truncated field name")); return true;
      default: return false;
    }
  });
  return t;
}

Stream parse_stream(std::span<const std::uint8_t> b) {
  Stream s;
  parse_fields(b, [&](Fields& f, std::uint64_t field, WireType) {
    switch (field) {
      // An unknown kind fails the whole stripe footer instead of being skipped like an unknown
      // field.
      case 1: s.kind = checked_enum<StreamKind>(f.varint(), 7, "unknown ORC stream kind: "); return true;
      case 2: s.column = static_cast<std::uint32_t>(f.varint()); return true;
      case 3: s.length = f.varint(); return true;
      default: return false;
    }
  });
  return s;
}

ColumnEncoding parse_encoding(std::span<const std::uint8_t> b) {
  ColumnEncoding e;
  parse_fields(b, [&](Fields& f, std::uint64_t field, WireType) {
    switch (field) {
      case 1: e.kind = checked_enum<ColumnEncodingKind>(f.varint(), 4, "unknown ORC column encoding kind: "); return true;
      case 2: e.dictionary_size = static_cast<std::uint32_t>(f.varint()); return true;
      default: return false;
    }
  });
  return e;
}

// Shared by skip_field and the nested messages, so that a value cut short gives the same text
// whether it is read or skipped.
constexpr const char* kTruncated = "truncated length-delimited field";

}  // namespace

// The tables follow the order of the enumerators, so a new kind needs its name at the same
// position and a higher count in the matching checked_enum call. A value outside the enumeration
// would index past the table.
std::string_view name_of(TypeKind k) noexcept {
  static constexpr std::array<std::string_view, 18> names = {
      "Boolean", "Byte", "Short", "Int", "Long", "Float", "Double", "String", "Binary",
      "Timestamp", "List", "Map", "Struct", "Union", "Decimal", "Date", "Varchar", "Char"};
  return names[static_cast<std::size_t>(k)];
}
std::string_view name_of(StreamKind k) noexcept {
  static constexpr std::array<std::string_view, 7> names = {
      "Present", "Data", "Length", "DictionaryData", "DictionaryCount", "Secondary", "RowIndex"};
  return names[static_cast<std::size_t>(k)];
}
std::string_view name_of(CompressionKind k) noexcept {
  static constexpr std::array<std::string_view, 6> names = {"None", "Zlib", "Snappy", "Lzo", "Lz4", "Zstd"};
  return names[static_cast<std::size_t>(k)];
}
std::string_view name_of(ColumnEncodingKind k) noexcept {
  static constexpr std::array<std::string_view, 4> names = {"DIRECT", "DICTIONARY", "DIRECT_V2", "DICTIONARY_V2"};
  return names[static_cast<std::size_t>(k)];
}

// Each byte carries seven bits, lowest group first, and its high bit says that more follow. AC 02
// gives 0x2C + (2 << 7) = 44 + 256 = 300, length 2.
Varint decode_varint(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i >= bytes.size()) throw format("unexpected end of varint");
    const std::uint8_t b = bytes[i];
    // Nine bytes have filled 63 bits, so the tenth has room for bit 63 alone. Its other payload
    // bits are dropped, and a continuation bit here is an error.
    if (i == 9) {
      if (b & 0x80) throw format("varint too long");
      return {v | (static_cast<std::uint64_t>(b & 1) << 63), 10};
    }
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return {v, i + 1};
  }
  throw format("varint too long");  // not reached: the tenth byte decides
}

// The inverse of decode_varint: 300 becomes AC 02. Zero skips the loop and still takes one byte,
// 00.
void encode_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Moves nothing itself: it returns the size after checking that so many bytes exist, and
// Fields::skip adds it to its position.
std::size_t skip_field(std::span<const std::uint8_t> bytes, WireType wire) {
  switch (wire) {
    case WireType::Varint: return decode_varint(bytes).length;
    case WireType::Fixed64:
      if (bytes.size() < 8) throw format("truncated fixed64");
      return 8;
    case WireType::Fixed32:
      if (bytes.size() < 4) throw format("truncated fixed32");
      return 4;
    case WireType::LengthDelimited: {
      const Varint n = decode_varint(bytes);
      // decode_varint has found n.length bytes, so the subtraction cannot wrap. The result counts
      // the length prefix as well as the content.
      if (n.value > bytes.size() - n.length) throw format(kTruncated);
      return n.length + static_cast<std::size_t>(n.value);
    }
  }
  // Reached only by a value cast to WireType that is none of its enumerators; Fields::key refuses
  // those beforehand.
  throw format("unknown protobuf wire type: " + std::to_string(static_cast<int>(wire)));
}

// The text "ORC" in field 7 becomes 3A 03 4F 52 43: key 7 * 8 + 2, length 3, then the bytes.
void encode_bytes_field(std::string& out, std::uint32_t field, std::string_view bytes) {
  put_key(out, field, WireType::LengthDelimited);
  encode_varint(out, bytes.size());
  out.append(bytes);
}

PostScript PostScript::parse(std::span<const std::uint8_t> bytes) {
  PostScript p;
  parse_fields(bytes, [&](Fields& f, std::uint64_t field, WireType wire) {
    switch (field) {
      case 1: p.footer_length = f.varint(); return true;
      case 2: p.compression = checked_enum<CompressionKind>(f.varint(), 6, "unknown ORC compression kind: "); return true;
      case 3: p.compression_block_size = f.varint(); return true;
      case 4: f.numbers(wire, [&](std::uint64_t v) { p.version.push_back(static_cast<std::uint32_t>(v)); }); return true;
      case 5: p.metadata_length = f.varint(); return true;
      // Field 7 is the length of the encrypted stripe statistics, a number;
      // files this writer made hold the magic text there instead.
      case 7:
        // The wire type tells the two uses of field 7 apart: text is length-delimited, a number is
        // not.
        if (wire == WireType::LengthDelimited) {
          p.magic = f.text("truncated magic string");
        } else {
          p.stripe_statistics_length = f.varint();
        }
        return true;
      // This key, 8000 * 8 + 2 = 64002, is a varint of three bytes. key() reads it, but put_key
      // could not write it.
      case 8000: p.magic = f.text("truncated magic string"); return true;
      default: return false;
    }
  });
  return p;
}

std::string PostScript::encode() const {
  std::string out;
  put_nonzero(out, 1, footer_length);
  // Written even for None, whose value is 0, so the compression is always stated explicitly.
  put_varint_field(out, 2, static_cast<std::uint8_t>(compression));
  put_nonzero(out, 3, compression_block_size);
  // One key per number, the unpacked form that numbers() reads back one call at a time.
  for (std::uint32_t v : version) put_varint_field(out, 4, v);
  put_nonzero(out, 5, metadata_length);
  if (!magic.empty()) encode_bytes_field(out, 7, magic);
  return out;
}

Footer Footer::parse(std::span<const std::uint8_t> bytes) {
  Footer ft;
  parse_fields(bytes, [&](Fields& f, std::uint64_t field, WireType) {
    switch (field) {
      case 1: ft.header_length = f.varint(); return true;
      case 2: ft.content_length = f.varint(); return true;
      // The nested parser gets a span that ends with its message, so a damaged entry cannot read
      // into the next field.
      case 3: ft.stripes.push_back(parse_stripe(f.bytes(kTruncated))); return true;
      // Types are kept in file order because their position is their column id.
      case 4: ft.types.push_back(parse_type(f.bytes(kTruncated))); return true;
      case 6: ft.number_of_rows = f.varint(); return true;
      case 8: ft.row_index_stride = static_cast<std::uint32_t>(f.varint()); return true;
      // Presence alone sets the flag. Returning false leaves the value to be skipped, as nothing
      // in it is read here.
      case 10: ft.encrypted = true; return false;
      default: return false;
    }
  });
  return ft;
}

// Does not write `encrypted`, so a footer parsed from an encrypted file loses that mark when
// encoded again.
std::string Footer::encode() const {
  std::string out, entry;
  put_nonzero(out, 1, header_length);
  put_nonzero(out, 2, content_length);
  for (const auto& s : stripes) {
    // The scratch string is reused for each entry and must be emptied first, or an entry would
    // also contain the one before it.
    entry.clear();
    put_nonzero(entry, 1, s.offset);
    put_nonzero(entry, 2, s.index_length);
    put_nonzero(entry, 3, s.data_length);
    put_nonzero(entry, 4, s.footer_length);
    put_nonzero(entry, 5, s.number_of_rows);
    encode_bytes_field(out, 3, entry);
  }
  for (const auto& t : types) {
    entry.clear();
    put_varint_field(entry, 1, static_cast<std::uint8_t>(t.kind));
    for (std::uint32_t s : t.subtypes) put_varint_field(entry, 2, s);
    for (const auto& name : t.field_names) encode_bytes_field(entry, 3, name);
    encode_bytes_field(out, 4, entry);
  }
  put_nonzero(out, 6, number_of_rows);
  put_nonzero(out, 8, row_index_stride);
  return out;
}

StripeFooter StripeFooter::parse(std::span<const std::uint8_t> bytes) {
  StripeFooter sf;
  parse_fields(bytes, [&](Fields& f, std::uint64_t field, WireType) {
    switch (field) {
      // Streams carry a length but no offset; in ORC the place of a stream follows from the
      // lengths of those before it, so their order must be kept.
      case 1: sf.streams.push_back(parse_stream(f.bytes(kTruncated))); return true;
      case 2: sf.columns.push_back(parse_encoding(f.bytes(kTruncated))); return true;
      default: return false;
    }
  });
  return sf;
}

std::string StripeFooter::encode() const {
  std::string out, entry;
  for (const auto& s : streams) {
    entry.clear();
    put_varint_field(entry, 1, static_cast<std::uint8_t>(s.kind));
    // Column 0 is the root column, so it is written explicitly rather than left out as a zero.
    put_varint_field(entry, 2, s.column);
    put_nonzero(entry, 3, s.length);
    encode_bytes_field(out, 1, entry);
  }
  // An encoding belongs to the column at its position in the list, so every column needs its
  // entry, even a plain Direct one, which encodes to 08 00.
  for (const auto& c : columns) {
    entry.clear();
    put_varint_field(entry, 1, static_cast<std::uint8_t>(c.kind));
    put_nonzero(entry, 2, c.dictionary_size);
    encode_bytes_field(out, 2, entry);
  }
  return out;
}

}  // namespace ondrel_io::orc
