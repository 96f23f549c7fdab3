#pragma once
// Writing tables as ORC files: one top-level column per table column under a
// root struct, DIRECT encodings with integer runs of version 1, a Present
// stream for each column of a stripe that holds nulls, no indexes or
// statistics. The whole file is built in memory and then written at once.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_io/orc/proto.hpp"

namespace ondrel_io::orc {

inline constexpr std::size_t kDefaultStripeRows = 10000;

struct OrcWriteOptions {
  CompressionKind compression = CompressionKind::None;  // None or Zlib
  std::size_t stripe_size = kDefaultStripeRows;         // rows per stripe; 0 means 10000
};

// The file's bytes. Throws IoError Format for a column no ORC kind here holds.
std::string write_orc_to_bytes(const ondrel_frame::DataFrame& df, CompressionKind compression,
                               std::size_t stripe_size);

// Builds the bytes, then creates or truncates the file and writes them
// ("I/O error: ..." on failure); an encoding error leaves the path untouched.
void write_orc_with_options(const ondrel_frame::DataFrame& df, const std::string& path,
                            const OrcWriteOptions& options);

}  // namespace ondrel_io::orc
