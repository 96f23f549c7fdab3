/*
 * Turns a table into a JSON document along two separate paths, one producing text and one
 * producing a tree of values. The text path sorts the columns, escapes each name once, then walks
 * the rows or columns and lets a per-column cell writer append to one string; only the finished
 * string is handed to a file descriptor. The tree path converts cell by cell and leaves key order
 * to the JSON library. Both paths test for null before reading a cell and share the spelling of
 * non-finite doubles, so a change to how one path treats a column type must be matched in the
 * other.
 */
#include "ondrel_io/json/writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/file.hpp"
#include "base/int_text.hpp"
#include "ondrel_frame/series/string.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/file.hpp"
#include "ondrel_io/json/text.hpp"

namespace ondrel_io::json {

using ondrel_frame::DataFrame;
using ondrel_frame::DType;
using ondrel_frame::series::AnySeries;
using ondrel_frame::series::Series;
using ondrel_frame::series::StringSeries;

namespace {

// Column indices sorted by name, byte-wise.
std::vector<std::size_t> sorted_columns(const DataFrame& df) {
  std::vector<std::size_t> order(df.ncols());
  // Sorting indices leaves the table itself untouched. Names b, a, Z start as 0, 1, 2 and end as
  // 2, 1, 0, since upper-case ASCII letters sort before lower-case ones.
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto& cols = df.columns();
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return cols[a]->name() < cols[b]->name(); });
  return order;
}

// A double that JSON cannot hold as a number, as the string it is written as.
const char* non_finite_text(double v) noexcept {
  // NaN has to be tested first: it compares false with 0 and would otherwise come out as "-inf".
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "inf" : "-inf";
}

// Writes the cells of one column; the concrete column is looked up once.
class CellWriter {
 public:
  // At most one of the typed pointers is set, chosen by the dtype. When none is, write() falls
  // back to the column's display text, so a new dtype needs a case here and a branch there to be
  // written as a number.
  explicit CellWriter(const AnySeries& c) : col_(c) {
    switch (c.dtype()) {
      case DType::F64: f64_ = c.as<Series<double>>(); break;
      case DType::F32: f32_ = c.as<Series<float>>(); break;
      case DType::I64: i64_ = c.as<Series<std::int64_t>>(); break;
      case DType::I32: i32_ = c.as<Series<std::int32_t>>(); break;
      case DType::I16: i16_ = c.as<Series<std::int16_t>>(); break;
      case DType::I8: i8_ = c.as<Series<std::int8_t>>(); break;
      case DType::U64: u64_ = c.as<Series<std::uint64_t>>(); break;
      case DType::U32: u32_ = c.as<Series<std::uint32_t>>(); break;
      case DType::U16: u16_ = c.as<Series<std::uint16_t>>(); break;
      case DType::U8: u8_ = c.as<Series<std::uint8_t>>(); break;
      case DType::Str: str_ = c.as<StringSeries>(); break;
      default: break;
    }
  }

  void write(std::string& out, std::size_t row) const {
    // The null test precedes the typed branches, so whatever value is stored under a masked cell
    // never reaches the output.
    if (col_.is_null(row)) {
      out += "null";
    } else if (f64_) {
      put_double(out, f64_->data[row]);
    } else if (f32_) {
      // Widening is exact but shows the single's rounding: 0.1f is written as 0.10000000149011612.
      put_double(out, static_cast<double>(f32_->data[row]));
    } else if (i64_) {
      base::int_text::append_int(out, i64_->data[row]);
    } else if (i32_) {
      base::int_text::append_int(out, i32_->data[row]);
    } else if (i16_) {
      base::int_text::append_int(out, i16_->data[row]);
    } else if (i8_) {
      base::int_text::append_int(out, i8_->data[row]);
    } else if (u64_) {
      base::int_text::append_uint(out, u64_->data[row]);
    } else if (u32_) {
      base::int_text::append_uint(out, u32_->data[row]);
    } else if (u16_) {
      base::int_text::append_uint(out, u16_->data[row]);
    } else if (u8_) {
      base::int_text::append_uint(out, u8_->data[row]);
    } else if (str_) {
      text::append_string(out, str_->data[row]);
    } else {
      text::append_string(out, col_.display_value(row));
    }
  }

 private:
  // Non-finite values must not reach append_double, which would add ".0" to the bare word and give
  // inf.0. The three words need no escaping, so the quotes are added directly.
  static void put_double(std::string& out, double v) {
    if (std::isfinite(v)) {
      text::append_double(out, v);
    } else {
      out += '"';
      out += non_finite_text(v);
      out += '"';
    }
  }

  // Held by reference, as the typed pointers below are borrowed from the same column: the table
  // must outlive the writer.
  const AnySeries& col_;
  const Series<double>* f64_ = nullptr;
  const Series<float>* f32_ = nullptr;
  const Series<std::int64_t>* i64_ = nullptr;
  const Series<std::int32_t>* i32_ = nullptr;
  const Series<std::int16_t>* i16_ = nullptr;
  const Series<std::int8_t>* i8_ = nullptr;
  const Series<std::uint64_t>* u64_ = nullptr;
  const Series<std::uint32_t>* u32_ = nullptr;
  const Series<std::uint16_t>* u16_ = nullptr;
  const Series<std::uint8_t>* u8_ = nullptr;
  const StringSeries* str_ = nullptr;
};

// What the row loops need of a column, prepared once so that no name is escaped again for each
// row.
struct Column {
  std::string key;  // the name as a JSON string followed by the separator
  CellWriter cells;
};

std::vector<Column> prepare(const DataFrame& df, bool pretty) {
  std::vector<Column> cols;
  for (std::size_t i : sorted_columns(df)) {
    const AnySeries& c = *df.columns()[i];
    std::string key;
    // A name that is not UTF-8 throws here, before any cell has been written.
    text::append_string(key, c.name());
    key += pretty ? ": " : ":";
    cols.push_back(Column{std::move(key), CellWriter(c)});
  }
  return cols;
}

// Columns b = 1 and a = "x" in a single row give [{"a":"x","b":1}] in the compact form.
std::string records_text(const DataFrame& df, bool pretty) {
  const auto cols = prepare(df, pretty);
  const std::size_t n = df.nrows();
  std::string out;
  // The pretty form also stays on one line here; running on would put a line feed between the
  // brackets.
  if (n == 0) return "[]";
  // An estimate of 16 bytes for a cell with its key and 4 for the row's punctuation; longer text
  // just makes the string grow.
  out.reserve(n * (cols.size() * 16 + 4));
  out += '[';
  base::CancelCounter cancel;
  for (std::size_t r = 0; r < n; ++r) {
    // The extra one keeps the count advancing even for a row without columns.
    cancel.add(cols.size() + 1);
    if (r) out += ',';
    if (pretty) out += "\n  ";
    out += '{';
    for (std::size_t c = 0; c < cols.size(); ++c) {
      if (c) out += ',';
      if (pretty) out += "\n    ";
      out += cols[c].key;
      cols[c].cells.write(out, r);
    }
    if (pretty) out += "\n  ";
    out += '}';
  }
  if (pretty) out += '\n';
  out += ']';
  return out;
}

// Column a with cells 1 and 2 gives {"a":[1,2]} in the compact form. With no rows each name still
// appears with an empty array, whereas the records form loses the names.
std::string columns_text(const DataFrame& df, bool pretty) {
  const auto cols = prepare(df, pretty);
  if (cols.empty()) return "{}";
  std::string out;
  out.reserve(df.nrows() * cols.size() * 16 + 16);
  out += '{';
  base::CancelCounter cancel;
  for (std::size_t c = 0; c < cols.size(); ++c) {
    if (c) out += ',';
    if (pretty) out += "\n  ";
    out += cols[c].key;
    const std::size_t n = df.nrows();
    out += '[';
    for (std::size_t r = 0; r < n; ++r) {
      cancel.add();
      if (r) out += ',';
      if (pretty) out += "\n    ";
      cols[c].cells.write(out, r);
    }
    // The closing bracket gets its own line only after at least one cell, so an empty column stays
    // "[]".
    if (pretty && n) out += "\n  ";
    out += ']';
  }
  if (pretty) out += '\n';
  out += '}';
  return out;
}

// Writes everything; the descriptor is closed on every path.
// Writes s to fd, which the call owns and closes on every path.
void write_all(int fd, bool replaced, std::string_view s) {
  // A destructor does the closing so that it also happens when the write below throws.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  base::file::WriteOut out(replaced);
  file::write_all(fd, s, out);
}

}  // namespace

std::string JsonWriterBuilder::to_text(const DataFrame& df) const {
  return orient == JsonOrient::Records ? records_text(df, pretty) : columns_text(df, pretty);
}

void JsonWriterBuilder::write_path(const std::string& path, const DataFrame& df) const {
  const std::string text = to_text(df);
  // The text is complete before the file is touched, and goes out as it is.
  const base::file::Opened f = file::create_file(path);
  write_all(f.fd, f.replaced, text);
}

void JsonWriterBuilder::write(int fd, const DataFrame& df, bool replaced) const {
  std::string text;
  // write_all takes over the descriptor only once the text exists, so a failure while serialising
  // has to close it here.
  try {
    text = to_text(df);
  } catch (...) {
    ::close(fd);
    throw;
  }
  write_all(fd, replaced, text);
}

// The tree counterpart of CellWriter::write, looking up the concrete column anew for each cell.
nlohmann::json column_value_at(const AnySeries& column, std::size_t row) {
  if (column.is_null(row)) return nullptr;
  auto num = [](double v) -> nlohmann::json {
    // The library would dump a non-finite number as null, so such a value is stored as a string
    // instead.
    if (std::isfinite(v)) return v;
    return non_finite_text(v);
  };
  switch (column.dtype()) {
// CONV widens integers to 64 bits, keeping their signedness. If the typed lookup yields null, the
// break leads to the display text after the switch.
#define ONDREL_IO_CELL(D, T, CONV)                                           \
  case DType::D:                                                             \
    if (const auto* s = column.as<Series<T>>()) return CONV(s->data[row]);  \
    break;
    ONDREL_IO_CELL(F64, double, num)
    ONDREL_IO_CELL(F32, float, num)
    ONDREL_IO_CELL(I64, std::int64_t, static_cast<std::int64_t>)
    ONDREL_IO_CELL(I32, std::int32_t, static_cast<std::int64_t>)
    ONDREL_IO_CELL(I16, std::int16_t, static_cast<std::int64_t>)
    ONDREL_IO_CELL(I8, std::int8_t, static_cast<std::int64_t>)
    ONDREL_IO_CELL(U64, std::uint64_t, static_cast<std::uint64_t>)
    ONDREL_IO_CELL(U32, std::uint32_t, static_cast<std::uint64_t>)
    ONDREL_IO_CELL(U16, std::uint16_t, static_cast<std::uint64_t>)
    ONDREL_IO_CELL(U8, std::uint8_t, static_cast<std::uint64_t>)
#undef ONDREL_IO_CELL
    case DType::Str:
      if (const auto* s = column.as<StringSeries>()) return std::string(s->data[row]);
      break;
    default: break;
  }
  return column.display_value(row);
}

// The library's default object keeps its keys sorted, so the columns need no sorting here.
// Assigning by key means that a repeated name would keep the later column's cell.
nlohmann::json JsonWriterBuilder::to_records_value(const DataFrame& df) {
  nlohmann::json rows = nlohmann::json::array();
  base::CancelCounter cancel;
  for (std::size_t r = 0; r < df.nrows(); ++r) {
    cancel.add(df.ncols() + 1);
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& c : df.columns()) obj[std::string(c->name())] = column_value_at(*c, r);
    rows.push_back(std::move(obj));
  }
  return rows;
}

nlohmann::json JsonWriterBuilder::to_columns_value(const DataFrame& df) {
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& c : df.columns()) {
    nlohmann::json cells = nlohmann::json::array();
    base::CancelCounter cancel;
    for (std::size_t r = 0; r < c->len(); ++r) {
      cancel.add();
      cells.push_back(column_value_at(*c, r));
    }
    obj[std::string(c->name())] = std::move(cells);
  }
  return obj;
}

}  // namespace ondrel_io::json
