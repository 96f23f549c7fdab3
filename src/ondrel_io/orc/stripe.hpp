#pragma once
// One stripe of an ORC file: the decoded values of its columns on reading,
// the encoded streams of its columns on writing, and the zlib chunks that
// both compressed forms are made of.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ondrel_frame/series/series.hpp"
#include "ondrel_frame/series/string.hpp"
#include "ondrel_io/orc/proto.hpp"

namespace ondrel_io::orc {

// The values of one column of one stripe: one entry per non-null row, in row
// order, and the stripe's null mask when the column carries a Present stream.
struct ColumnData {
  std::variant<std::vector<std::uint8_t>,   // Boolean (0/1)
               std::vector<std::int32_t>,   // Byte, Short, Int
               std::vector<std::int64_t>,   // Long
               std::vector<float>,          // Float
               std::vector<double>,         // Double
               ondrel_frame::series::StringData>  // String, Varchar, Char
      values;
  std::optional<ondrel_frame::series::Mask> nulls;  // true = null
  std::uint64_t rows = 0;
};

// The bytes of a stream as stored: `compression` None gives them back; Zlib
// walks the 3-byte-header chunks, each inflating to at most `block_size`
// bytes. Throws IoError Format.
std::string decompress(std::span<const std::uint8_t> bytes, CompressionKind compression, std::uint64_t block_size);
// The stored form of bytes: chunks of at most `block_size` input bytes, each
// deflated (raw, level 6) when that makes it smaller.
std::string compress(std::span<const std::uint8_t> bytes, CompressionKind compression, std::uint64_t block_size);

struct StripeContext {
  CompressionKind compression = CompressionKind::None;
  std::uint64_t block_size = kDefaultBlockSize;
};

// The columns of one stripe (its index and data areas in `bytes`), one per
// child of the root type. Errors of a column are wrapped as
// "error decoding column {} (type_id={}): {}".
std::vector<ColumnData> read_stripe_columns(std::span<const std::uint8_t> bytes, const StripeFooter& footer,
                                            const std::vector<OrcType>& types, std::uint64_t rows,
                                            const StripeContext& context);

// One column's rows of one stripe, encoded and compressed.
struct EncodedColumn {
  std::vector<std::pair<StreamKind, std::string>> streams;
  ColumnEncoding encoding;
};

// The ORC type a column of this dtype is written as.
TypeKind kind_for(ondrel_frame::DType dtype);

// Rows [start, start + rows) of the column. Throws IoError Format when the
// column's object is not one the kind accepts.
EncodedColumn encode_column(const ondrel_frame::series::AnySeries& column, TypeKind kind, std::size_t start,
                            std::size_t rows, const StripeContext& context);

}  // namespace ondrel_io::orc
