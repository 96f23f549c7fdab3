#pragma once
// Writing tables as Avro object container files with the "null" codec.
#include <cstdint>
#include <string>
#include <string_view>

#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_io/avro/reader.hpp"
#include "ondrel_io/avro/stream.hpp"

namespace ondrel_io::avro {

// The header with the schema of dataframe_to_schema, then every row in one
// block (none for a table without rows). The rows are encoded in memory
// first, so a cell that cannot be encoded leaves the output holding the whole
// header and nothing of the block. Does not flush. Throws IoError: the
// output's failures, and Format for a cell of the wrong kind.
void write_avro(AvroOutput& out, const ondrel_frame::DataFrame& df);

// The marker depends only on the table's shape, so equal shapes give equal
// files for equal contents.
SyncMarker sync_marker(std::uint64_t columns, std::uint64_t rows) noexcept;

// Appends the 1 to 10 bytes of v as a zigzag varint.
void zigzag_encode_i64(std::string& out, std::int64_t v);
// Appends a long length and the bytes.
void write_avro_string_to(std::string& out, std::string_view s);
void write_avro_bytes_to(AvroOutput& out, std::string_view bytes);

}  // namespace ondrel_io::avro
