#pragma once
// Reading delimited text files into tables.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_io/common.hpp"

namespace ondrel_io::csv {

// The options of one read; every field has its default. The delimiter, the
// quote and the comment byte must be ASCII (IoError::Format otherwise).
struct CsvReaderBuilder {
  std::uint8_t delimiter = ',';
  std::uint8_t quote = '"';
  // The first record (after skipping, comment removal and empty lines)
  // holds the names.
  bool has_header = true;
  // Physical lines dropped at the start of the file.
  std::size_t skip_rows = 0;
  // At most this many records are kept.
  std::optional<std::size_t> max_rows;
  // A non-empty line whose first byte is this one is dropped.
  std::optional<std::uint8_t> comment;
  // Header names and cells lose leading and trailing Unicode white space.
  bool trim = false;
  // Cell texts read as null besides the null words.
  std::vector<std::string> null_values;
  // Forced column types by column name; the last entry for a name wins.
  std::vector<std::pair<std::string, common::ColumnType>> dtypes;
  // Names that replace the header (or the generated names).
  std::optional<std::vector<std::string>> column_names;
  // Leading cells of each column that the type inference looks at.
  std::size_t infer_rows = 1000;

  using Record = std::vector<std::string>;

  // Reads the file at `path` through an 8 KiB buffer and streams its records
  // into typed columns. Throws IoError; never returns a partial table.
  ondrel_frame::dataframe::DataFrame read_path(const std::string& path) const;

  // The two stages of a read over lines already in memory: the header names
  // (possibly empty) and the records...
  std::pair<std::vector<std::string>, std::vector<Record>> parse_lines(
      const std::vector<std::string>& lines) const;
  // ...and the table they make.
  ondrel_frame::dataframe::DataFrame build_dataframe(std::vector<std::string> header,
                                                     const std::vector<Record>& records) const;
};

}  // namespace ondrel_io::csv
