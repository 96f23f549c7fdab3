#pragma once
// Parquet files as tables, through the Parquet reader and writer of Arrow C++.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ondrel_frame/dataframe/dataframe.hpp"

namespace ondrel_io::parquet {

// How a Parquet file is read; the defaults read every column.
struct ParquetReaderBuilder {
  // Top-level columns to read, matched by exact name; the table keeps the
  // file's column order, and names the file lacks are skipped. Absent: all.
  std::optional<std::vector<std::string>> columns;
  // Rows per record batch asked of the reader (capped by the file's rows).
  std::uint64_t batch_size = 8192;

  // The whole file as one table. Takes over `fd` (closed on every path). The
  // Arrow schema the file stores is honoured; chunks compressed with GZIP,
  // Brotli or LZO are refused before any is read. A file with columns but no
  // rows gives those columns with zero rows. Throws IoError (ArrowParquet, or
  // FrameError for repeated column names).
  ondrel_frame::DataFrame read_file(int fd) const;
};

// Writes the table as a Parquet file: Snappy, format version 1, dictionary
// encoding, statistics and page indexes, the Arrow schema stored, at most
// 1048576 rows per row group. The table is converted before the file is
// created, so a table that cannot be written leaves an existing file alone.
// Throws IoError (the Arrow conversion's errors, IoError for the file,
// ArrowParquet for the writer).
void write_parquet(const ondrel_frame::DataFrame& df, const std::string& path);

}  // namespace ondrel_io::parquet
