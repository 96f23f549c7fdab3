#pragma once
// Reading JSON documents into tables, in two orientations.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ondrel_frame/dataframe/dataframe.hpp"

namespace ondrel_io::json {

// The numeric values are part of the contract (0 and 1); never reorder.
enum class JsonOrient : std::uint8_t {
  Records = 0,  // an array with one object per row
  Columns = 1,  // one object mapping each column name to its array of cells
};

// "records" or "columns", byte for byte; nothing for any other name.
std::optional<JsonOrient> orient_from_name(std::string_view name) noexcept;

// Nesting deeper than this (the outermost array or object counting as the
// first level) is refused.
inline constexpr int kMaxDepth = 127;

struct JsonReaderBuilder {
  JsonOrient orient = JsonOrient::Records;

  // Reads the whole file (less a UTF-8 byte-order mark starting it), parses
  // it and maps the document to columns. Throws
  // IoError: IoError for a file that cannot be read or is not UTF-8,
  // EmptyInput for a blank file, Json for a document that does not parse (the
  // message names line and column) or does not have the orientation's shape,
  // FrameError for columns the table refuses.
  ondrel_frame::DataFrame read_path(const std::string& path) const;
  // The same over a document already in memory.
  ondrel_frame::DataFrame read_text(std::string_view text) const;

 private:
  // `capacity` bytes are readable from text.data() (padding lets the parser
  // read past the end without a copy). `origin` is how many bytes of the file
  // came before the text (a byte-order mark), for the offsets in messages.
  ondrel_frame::DataFrame read_buffer(std::string_view text, std::size_t capacity, std::size_t origin = 0) const;
  // A large text, parsed on a helper thread that owns it.
  ondrel_frame::DataFrame read_owned(std::string text, std::size_t origin = 0) const;
  static void check_text(std::string_view text, std::size_t origin);
};

// The mappings over a parsed document. Object members are taken in byte-wise
// key order; a repeated key keeps its last value.
ondrel_frame::DataFrame parse_records(const nlohmann::json& root);
ondrel_frame::DataFrame parse_columns(const nlohmann::json& root);

// One column from its cells (null pointers stand for missing cells): text when
// any cell is a string, array or object, or when booleans and numbers mix;
// else booleans as 0/1 bytes, numbers as doubles when any is a float, else
// integers as i64, or as u64 when one exceeds the i64 range and none is
// negative (as doubles when one is). Null cells are masked.
std::unique_ptr<ondrel_frame::series::AnySeries> build_series_from_json_values(
    std::string_view name, const std::vector<const nlohmann::json*>& values);
// Always a text column: numbers and booleans as their JSON text, arrays and
// objects as compact JSON, strings as they are except the null words, which
// become nulls like JSON null.
std::unique_ptr<ondrel_frame::series::AnySeries> build_json_string_series(
    std::string_view name, const std::vector<const nlohmann::json*>& values);

}  // namespace ondrel_io::json
