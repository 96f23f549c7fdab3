#pragma once
// The metadata messages of ORC files (PostScript, Footer, StripeFooter and
// their entries) in the Protocol Buffers wire format, decoded and encoded for
// exactly the fields the reader and the writer use; other fields are skipped
// on reading and never written.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel_io::orc {

enum class TypeKind : std::uint8_t {
  Boolean, Byte, Short, Int, Long, Float, Double, String, Binary,
  Timestamp, List, Map, Struct, Union, Decimal, Date, Varchar, Char,
};
enum class StreamKind : std::uint8_t { Present, Data, Length, DictionaryData, DictionaryCount, Secondary, RowIndex };
enum class CompressionKind : std::uint8_t { None, Zlib, Snappy, Lzo, Lz4, Zstd };
enum class ColumnEncodingKind : std::uint8_t { Direct, Dictionary, DirectV2, DictionaryV2 };
enum class WireType : std::uint8_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };

// The variant names, as error texts show them ("Double", "Data", "Zlib",
// "DIRECT_V2").
std::string_view name_of(TypeKind k) noexcept;
std::string_view name_of(StreamKind k) noexcept;
std::string_view name_of(CompressionKind k) noexcept;
std::string_view name_of(ColumnEncodingKind k) noexcept;

inline constexpr std::uint64_t kDefaultBlockSize = 262144;

struct PostScript {
  std::uint64_t footer_length = 0;
  CompressionKind compression = CompressionKind::None;
  std::uint64_t compression_block_size = kDefaultBlockSize;
  std::vector<std::uint32_t> version;
  std::uint64_t metadata_length = 0;
  // The bytes of the statistics of encrypted columns before the metadata;
  // only a file with encrypted columns has any.
  std::uint64_t stripe_statistics_length = 0;
  std::string magic;

  static PostScript parse(std::span<const std::uint8_t> bytes);
  std::string encode() const;
};

struct StripeInformation {
  std::uint64_t offset = 0;
  std::uint64_t index_length = 0;
  std::uint64_t data_length = 0;
  std::uint64_t footer_length = 0;
  std::uint64_t number_of_rows = 0;
};

struct OrcType {
  TypeKind kind = TypeKind::Boolean;
  std::vector<std::uint32_t> subtypes;
  std::vector<std::string> field_names;
};

struct Footer {
  std::uint64_t header_length = 0;
  std::uint64_t content_length = 0;
  std::vector<StripeInformation> stripes;
  std::vector<OrcType> types;
  std::uint64_t number_of_rows = 0;
  std::uint32_t row_index_stride = 0;
  // The footer describes encryption keys and variants: some columns are
  // encrypted.
  bool encrypted = false;

  static Footer parse(std::span<const std::uint8_t> bytes);
  std::string encode() const;
};

struct Stream {
  StreamKind kind = StreamKind::Data;
  std::uint32_t column = 0;
  std::uint64_t length = 0;
};

struct ColumnEncoding {
  ColumnEncodingKind kind = ColumnEncodingKind::Direct;
  std::uint32_t dictionary_size = 0;
};

struct StripeFooter {
  std::vector<Stream> streams;
  std::vector<ColumnEncoding> columns;

  static StripeFooter parse(std::span<const std::uint8_t> bytes);
  std::string encode() const;
};

// A varint at the start of `bytes`: the value and the bytes it took (1 to 10).
// Throws IoError Format ("unexpected end of varint", "varint too long").
struct Varint {
  std::uint64_t value;
  std::size_t length;
};
Varint decode_varint(std::span<const std::uint8_t> bytes);
void encode_varint(std::string& out, std::uint64_t v);

// The bytes the value of a field of this wire type takes at the start of `bytes`.
std::size_t skip_field(std::span<const std::uint8_t> bytes, WireType wire);

// Key (field number below 16, wire type 2), the length as a varint, the bytes.
void encode_bytes_field(std::string& out, std::uint32_t field, std::string_view bytes);

}  // namespace ondrel_io::orc
