/*
 * Translates between Avro schema JSON and AvroSchema, and derives a schema from a DataFrame.
 * Parsing builds no JSON tree but cuts the text: split_json_top_level finds the pieces of an
 * object or array, parse_json_object maps keys to the raw text of their values, and nested values
 * are cut again when needed. parse_type turns such a text into one of eight primitive kinds,
 * optionally in a union with null, and refuses the rest. In the other direction
 * dataframe_to_schema picks the types and schema_to_json writes them as compact text.
 */
#include "ondrel_io/avro/schema.hpp"

#include <cstddef>
#include <cstdio>
#include <optional>
#include <utility>

#include "ondrel_frame/series/series.hpp"
#include "ondrel_io/error.hpp"

namespace ondrel_io::avro {

using Kind = AvroType::Kind;

namespace {

// Compared with the raw text of a branch, so the quotes belong to it; a null branch written in
// object form does not match.
constexpr std::string_view kNull = "\"null\"";

// Byte length of the White_Space character that starts at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) noexcept {
  // Positions past the end read as 0, so a multi-byte space cut off by the end of the text is not
  // recognised as one.
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  // Covers U+2000 to U+200A, U+2028, U+2029 and U+202F. The final >= 0x80 is the lower bound of
  // that first range and also rejects the 0 of a position past the end.
  if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) && b(2) >= 0x80)
    return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// Byte length of the White_Space character that ends just before s[end], or 0.
std::size_t space_before(std::string_view s, std::size_t end) noexcept {
  // A length fits if a space starts that far back and is exactly that long. For a trailing U+3000
  // (E3 80 80), lengths 1 and 2 start on continuation bytes and give 0, and length 3 matches.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (space_at(s, end - len) == len) return len;
  return 0;
}

[[noreturn]] void fail(std::string message) { throw IoError::format(std::move(message)); }

// Accepts text without quotes as well, where unquote_json_string would throw.
std::string_view strip_quotes(std::string_view s) noexcept {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

bool bracketed(std::string_view s, char open, char close) noexcept {
  return !s.empty() && s.front() == open && s.back() == close;
}

std::optional<Kind> primitive_kind(std::string_view name) {
  static constexpr std::pair<std::string_view, Kind> kNames[] = {
      {"null", Kind::Null},     {"boolean", Kind::Boolean}, {"int", Kind::Int},       {"long", Kind::Long},
      {"float", Kind::Float},   {"double", Kind::Double},   {"string", Kind::String}, {"bytes", Kind::Bytes},
  };
  for (const auto& [n, k] : kNames)
    if (name == n) return k;
  return std::nullopt;
}

Kind primitive_named(std::string_view text) {
  const std::string name = unquote_json_string(text);
  // A reference to a named type, such as a record defined earlier in the schema, fails here too,
  // since the table holds just primitive names.
  if (const auto k = primitive_kind(name)) return *k;
  fail("unsupported Avro type: " + name);
}

bool quoted(std::string_view s) noexcept { return s.size() >= 2 && s.front() == '"' && s.back() == '"'; }

// The two branches of a union with "null", the other branch first, or the
// union message.
std::pair<std::string_view, bool> union_branches(std::string_view text, std::vector<std::string>& pieces) {
  // The vector belongs to the caller because the returned view points into it; a local one would
  // leave the view dangling. The brackets must have been checked already, as they are cut off
  // blindly.
  pieces = split_json_top_level(text.substr(1, text.size() - 2));
  if (pieces.size() == 2) {
    // ["null","long"] gives "long" and true, ["long","null"] gives "long" and false. The reader
    // needs the flag to know which branch number means null.
    if (trim(pieces[0]) == kNull) return {trim(pieces[1]), true};
    if (trim(pieces[1]) == kNull) return {trim(pieces[0]), false};
  }
  fail("only [\"null\", T] unions are supported");
}

// Logical types and the primitive types they annotate: values that a reader
// of the logical type would take for dates, times, decimals or UUIDs, which
// are not read. Any other logical type, or one of these on another type, is
// read as its underlying type, as Avro readers must.
bool known_logical_type(Kind underlying, std::string_view logical) {
  static constexpr std::pair<Kind, std::string_view> kKnown[] = {
      {Kind::Int, "date"},
      {Kind::Int, "time-millis"},
      {Kind::Long, "time-micros"},
      {Kind::Long, "timestamp-millis"},
      {Kind::Long, "timestamp-micros"},
      {Kind::Long, "timestamp-nanos"},
      {Kind::Long, "local-timestamp-millis"},
      {Kind::Long, "local-timestamp-micros"},
      {Kind::Long, "local-timestamp-nanos"},
      {Kind::Bytes, "decimal"},
      {Kind::Bytes, "big-decimal"},
      {Kind::String, "uuid"},
  };
  // Both parts must match: "date" on an int is known and refused, while "date" on a string is not
  // in the table and the field is read as a plain string.
  for (const auto& [k, name] : kKnown)
    if (k == underlying && name == logical) return true;
  return false;
}

// A primitive type in object form, {"type": "long", ...}: the attributes
// beside "type" (Java's "avro.java.string", documentation) do not change the
// values. Nothing for any other object (a record, an array, a known logical
// type), which the caller refuses.
std::optional<Kind> primitive_object(std::string_view text) {
  JsonObject object;
  try {
    object = parse_json_object(text);
  } catch (const IoError&) {
    // Becomes an empty result so that parse_type reports the whole type expression rather than a
    // detail of its JSON.
    return std::nullopt;
  }
  const auto type = object.find("type");
  // unquote_json_string throws on unquoted text and is called outside the try, so the quotes are
  // tested first. A nested object or array under "type" ends here as well.
  if (type == object.end() || !quoted(trim(type->second))) return std::nullopt;
  const auto kind = primitive_kind(unquote_json_string(type->second));
  if (!kind) return std::nullopt;
  if (const auto logical = object.find("logicalType"); logical != object.end()) {
    // A logical type that is not a string cannot be compared with the known ones, so the type is
    // refused rather than read as its underlying kind.
    if (!quoted(trim(logical->second))) return std::nullopt;
    if (known_logical_type(*kind, unquote_json_string(logical->second))) return std::nullopt;
  }
  return kind;
}

// A union's other branch is read one level deep only: a union there is
// refused without looking further, so nesting cannot deepen the recursion.
AvroType parse_type(std::string_view raw, bool in_union) {
  const std::string_view text = trim(raw);
  if (bracketed(text, '[', ']') && text.size() >= 2) {
    std::vector<std::string> pieces;
    const auto [other, null_first] = union_branches(text, pieces);
    // Tested after the branches were split, so an inner union of an unsupported shape gets the
    // union message and a well-formed one gets this message.
    if (in_union) fail("nested unions not supported");
    const AvroType inner = parse_type(other, true);
    // Taking over just the kind loses nothing: with unions refused one level down, `inner` comes
    // from AvroType::primitive.
    return AvroType::union_with_null(inner.kind, null_first);
  }
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return AvroType::primitive(primitive_named(text));
  if (bracketed(text, '{', '}') && text.size() >= 2)
    if (const auto kind = primitive_object(text)) return AvroType::primitive(*kind);
  fail("unsupported Avro type expression: " + std::string(text));
}

const char* type_name(Kind k) noexcept {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Int: return "int";
    case Kind::Long: return "long";
    case Kind::Float: return "float";
    case Kind::Double: return "double";
    case Kind::String: return "string";
    case Kind::Bytes: return "bytes";
  }
  return "null";
}

Kind field_kind(ondrel_frame::DType d) noexcept {
  using ondrel_frame::DType;
  // Several dtypes share a kind: U8 goes out as boolean, categoricals and datetimes as strings.
  // Whatever is not listed becomes long, so a new dtype that is not an integer needs its own case.
  switch (d) {
    case DType::F64: return Kind::Double;
    case DType::F32: return Kind::Float;
    case DType::U8:
    case DType::Bool: return Kind::Boolean;
    case DType::Str:
    case DType::Categorical:
    case DType::DateTime: return Kind::String;
    default: return Kind::Long;
  }
}

// A name between double quotes as JSON text: quotes, backslashes and control
// characters escaped, so that any JSON reader takes the schema.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    // Bytes of multi-byte UTF-8 characters are 0x80 or more when unsigned and pass through
    // unchanged. As a signed char they would be negative and be caught by the test for control
    // characters.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

// Returns a view into the argument, which must outlive it. Whole characters are removed, so a
// multi-byte space is not cut in half.
std::string_view trim(std::string_view s) noexcept {
  while (!s.empty())
    if (const std::size_t n = space_at(s, 0)) s.remove_prefix(n);
    else break;
  while (!s.empty())
    if (const std::size_t n = space_before(s, s.size())) s.remove_suffix(n);
    else break;
  return s;
}

// Cuts at commas outside strings and brackets: "a":[1,2],"b":3 gives two pieces, the first keeping
// its inner comma. Both kinds of bracket share one depth count, so whether they pair up is not
// checked here. Pieces are untrimmed copies.
std::vector<std::string> split_json_top_level(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  bool in_string = false, escaped = false;
  std::int64_t depth = 0;
  for (const char c : text) {
    // The character after a backslash is copied unexamined, so an escaped quote does not end the
    // string and a later comma stays inside it.
    if (escaped) {
      current += c;
      escaped = false;
    } else if (in_string && c == '\\') {
      current += c;
      escaped = true;
    } else if (c == '"') {
      current += c;
      in_string = !in_string;
    } else if (!in_string && c == ',' && depth == 0) {
      pieces.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is emptied before the next piece is
      // collected.
      current.clear();
    } else {
      if (!in_string && (c == '[' || c == '{')) ++depth;
      if (!in_string && (c == ']' || c == '}')) --depth;
      current += c;
    }
  }
  // A blank tail is dropped, so an empty list gives no pieces and a trailing comma adds none. An
  // empty piece between two commas is kept, and the object and field loops skip it.
  if (!trim(current).empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::string unquote_json_string(std::string_view raw) {
  const std::string_view text = trim(raw);
  if (text.size() < 2 || text.front() != '"' || text.back() != '"')
    fail("expected quoted JSON string, got: " + std::string(text));
  const std::string_view inner = text.substr(1, text.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    // A backslash that ends the inner text has nothing to escape and is copied, which keeps the
    // ++i below within range.
    if (c != '\\' || i + 1 == inner.size()) {
      out += c;
      continue;
    }
    const char e = inner[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '"':
      case '/':
      case '\\': out += e; break;
      default:
        out += '\\';
        out += e;
    }
  }
  return out;
}

JsonObject parse_json_object(std::string_view raw) {
  const std::string_view text = trim(raw);
  if (!bracketed(text, '{', '}') || text.size() < 2) fail("expected JSON object");
  JsonObject out;
  // Values are stored as raw text, quotes and brackets included, for the caller to interpret; a
  // repeated key keeps its last value.
  for (const std::string& piece_text : split_json_top_level(text.substr(1, text.size() - 2))) {
    const std::string_view piece = trim(piece_text);
    if (piece.empty()) continue;
    std::size_t colon = std::string_view::npos;
    bool in_string = false;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      const char c = piece[i];
      // Steps over the escaped character, so a quote inside the key does not end it. The search is
      // for the first colon outside a string: "a:b": 1 is split at the second colon.
      if (in_string && c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = !in_string;
      } else if (!in_string && c == ':') {
        colon = i;
        break;
      }
    }
    if (colon == std::string_view::npos) fail("no colon found in JSON pair");
    std::string key = unquote_json_string(piece.substr(0, colon));
    out.insert_or_assign(std::move(key), std::string(trim(piece.substr(colon + 1))));
  }
  return out;
}

AvroType parse_avro_type(std::string_view text) { return parse_type(text, false); }

AvroSchema parse_schema(std::string_view text) {
  const JsonObject top = parse_json_object(trim(text));
  const auto type = top.find("type");
  if (type == top.end()) fail("schema missing 'type'");
  // The value was trimmed by parse_json_object, so removing the quotes is enough for the
  // comparison.
  if (strip_quotes(type->second) != "record") fail("expected top-level type 'record', got '" + type->second + "'");
  AvroSchema schema;
  const auto name = top.find("name");
  schema.name = name == top.end() ? "Record" : std::string(strip_quotes(name->second));
  const auto fields = top.find("fields");
  if (fields == top.end()) fail("schema missing 'fields'");
  const std::string_view list = trim(fields->second);
  if (!bracketed(list, '[', ']') || list.size() < 2) fail("expected JSON array for fields");
  // The array's order becomes the order of the columns and of the values within a row, so it must
  // be kept. An empty array gives a schema without fields.
  for (const std::string& piece_text : split_json_top_level(list.substr(1, list.size() - 2))) {
    const std::string_view piece = trim(piece_text);
    if (piece.empty()) continue;
    const JsonObject field = parse_json_object(piece);
    const auto fname = field.find("name");
    if (fname == field.end()) fail("field missing 'name'");
    // Field names are unescaped because they become column names: an escaped quote in the JSON is
    // a plain quote in the table.
    std::string decoded = unquote_json_string(fname->second);
    const auto ftype = field.find("type");
    if (ftype == field.end()) fail("field missing 'type'");
    schema.fields.push_back({std::move(decoded), parse_avro_type(ftype->second)});
  }
  return schema;
}

AvroSchema dataframe_to_schema(const ondrel_frame::DataFrame& df) {
  AvroSchema schema{"DataFrame", {}};
  schema.fields.reserve(df.ncols());
  for (const auto& column : df.columns()) {
    const Kind k = field_kind(column->dtype());
    // Nullability follows the data: a column without nulls gets the plain type, so two tables with
    // the same dtypes can have different schemas. In the union null is branch 0 and the value
    // branch 1.
    schema.fields.push_back({std::string(column->name()),
                             column->null_count() > 0 ? AvroType::union_with_null(k, true) : AvroType::primitive(k)});
  }
  return schema;
}

std::string avro_type_to_json(const AvroType& type) {
  const std::string name = std::string("\"") + type_name(type.kind) + "\"";
  if (!type.nullable) return name;
  // Branch numbers are positions in this list, so the order has to survive: a nullable long is
  // ["null","long"] or ["long","null"] depending on the flag.
  return type.null_first ? "[\"null\"," + name + "]" : "[" + name + ",\"null\"]";
}

std::string schema_to_json(const AvroSchema& schema) {
  std::string out = "{\"type\":\"record\",\"name\":";
  append_quoted(out, schema.name);
  out += ",\"fields\":[";
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"name\":";
    append_quoted(out, schema.fields[i].name);
    out += ",\"type\":";
    // The type text is already JSON with its own quotes and is appended as it is; passing it
    // through append_quoted would turn a union into a string.
    out += avro_type_to_json(schema.fields[i].type);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace ondrel_io::avro
