#pragma once
// Writing tables as JSON documents, in the orientations of the reader.
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ondrel_frame/dataframe/dataframe.hpp"
#include "ondrel_io/json/reader.hpp"

namespace ondrel_io::json {

// Columns appear sorted by name (byte-wise) in both orientations, whatever the
// table's order. Cells: doubles (and singles, widened) as numbers with a point
// or an exponent, their non-finite values as the strings "NaN", "inf",
// "-inf"; integers as numbers (booleans, being u8 columns, as 0 and 1); texts
// as strings; nulls as null; any other column by its cell text.
struct JsonWriterBuilder {
  JsonOrient orient = JsonOrient::Records;
  // Line breaks and a two-space indent instead of the compact form.
  bool pretty = false;

  // The document's text, without a final line feed. Throws IoError::Json for
  // a text that is not UTF-8.
  std::string to_text(const ondrel_frame::DataFrame& df) const;

  // Serialises the table, then creates or truncates the file and writes the
  // text through an 8 KiB buffer. Throws IoError; a failed serialisation
  // leaves the file untouched.
  void write_path(const std::string& path, const ondrel_frame::DataFrame& df) const;
  // Writes the same bytes to `fd`, a file opened for writing by the caller
  // (`replaced`: the open truncated a file that was there); the descriptor is
  // owned by the call and closed when it ends.
  void write(int fd, const ondrel_frame::DataFrame& df, bool replaced = false) const;

  // The document as a value tree.
  static nlohmann::json to_records_value(const ondrel_frame::DataFrame& df);
  static nlohmann::json to_columns_value(const ondrel_frame::DataFrame& df);
};

// The options a caller names, each absent when not given.
struct JsonWriteOptions {
  std::optional<JsonOrient> orient;  // Records when absent
  std::optional<bool> pretty;        // false when absent

  bool any_given() const noexcept { return orient || pretty; }
  JsonWriterBuilder builder() const {
    return JsonWriterBuilder{orient.value_or(JsonOrient::Records), pretty.value_or(false)};
  }
};

// The JSON value of one cell.
nlohmann::json column_value_at(const ondrel_frame::series::AnySeries& column, std::size_t row);

}  // namespace ondrel_io::json
