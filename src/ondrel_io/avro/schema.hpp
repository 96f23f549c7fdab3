#pragma once
// The record schema of Avro container files: its in-memory model, the scanner
// for the JSON text a file stores it in, and the schema written for a table.
// The scanner understands only the subset a flat record needs and keeps
// values as raw text; it is not a JSON parser.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ondrel_frame/dataframe/dataframe.hpp"

namespace ondrel_io::avro {

// The type of one field: one of the eight primitive types, or a union of
// "null" with one of them. A union inside a union has no representation: the
// scanner refuses it.
struct AvroType {
  enum class Kind : std::uint8_t { Null, Boolean, Int, Long, Float, Double, String, Bytes };

  Kind kind = Kind::Null;  // the primitive type, or the union's other branch
  bool nullable = false;   // a union with "null"
  bool null_first = false;  // "null" is branch 0 (else branch 1); unions only

  static AvroType primitive(Kind k) noexcept { return {k, false, false}; }
  static AvroType union_with_null(Kind k, bool null_first) noexcept { return {k, true, null_first}; }
  friend bool operator==(const AvroType&, const AvroType&) = default;
};

struct AvroField {
  std::string name;
  AvroType type;
};

struct AvroSchema {
  std::string name;
  std::vector<AvroField> fields;  // the column order
};

// Key to raw value text (trimmed; strings keep their quotes). A later pair
// with the same key replaces the earlier one.
using JsonObject = std::map<std::string, std::string, std::less<>>;

// Every failure below is IoError::format with the scanner's message.
AvroSchema parse_schema(std::string_view text);
AvroType parse_avro_type(std::string_view text);
JsonObject parse_json_object(std::string_view text);
// The top-level pieces of the text between an array's brackets or an
// object's braces: commas inside strings or nested brackets do not split.
// Pieces are untrimmed; a last piece that is blank is dropped.
std::vector<std::string> split_json_top_level(std::string_view text);
// The content of a quoted string, with \n \r \t \" \/ \\ decoded and every
// other escape (\u0041 included) kept as written.
std::string unquote_json_string(std::string_view text);

// One field per column named after it; a column holding a null is written as
// the union ["null", T] so that its nulls survive. Record name "DataFrame".
AvroSchema dataframe_to_schema(const ondrel_frame::DataFrame& df);
// The schema text written into a file, without white space.
std::string schema_to_json(const AvroSchema& schema);
// "\"long\"" and so on; a union as ["null","long"] in its branch order.
std::string avro_type_to_json(const AvroType& type);

// Text with the Unicode White_Space characters removed from both ends.
std::string_view trim(std::string_view s) noexcept;

}  // namespace ondrel_io::avro
