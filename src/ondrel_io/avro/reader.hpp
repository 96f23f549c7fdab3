#pragma once
// Reading Avro object container files with the "null" codec into tables.
#include <array>
#include <cstdint>
#include <string>

#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_io/avro/schema.hpp"
#include "ondrel_io/avro/stream.hpp"

namespace ondrel_io::avro {

using SyncMarker = std::array<std::uint8_t, 16>;

struct AvroHeader {
  AvroSchema schema;
  std::string codec;  // "null" when the file names none
  SyncMarker sync{};
};

// The whole file as a table: one column per field, in field order. The data
// ends at a clean end of the input between blocks or at a block of zero rows;
// anything else that stops the reading is an error, and no partial table is
// ever returned. Throws IoError (Format, or FrameError for a repeated field
// name).
ondrel_frame::DataFrame read_avro(AvroInput& in);

// Magic, metadata and sync marker, with the schema parsed and the codec
// checked to be "null".
AvroHeader read_avro_header(AvroInput& in);

// One zigzag varint long (at most 10 bytes).
std::int64_t zigzag_decode_i64(AvroInput& in);

// One length-prefixed UTF-8 string.
std::string read_avro_string(AvroInput& in);

}  // namespace ondrel_io::avro
