/*
 * Builds tagged cells and renders them as text. Each factory sets the kind together with the field
 * that holds its value, and append_cell_text picks the accessor by that kind. The accessors do not
 * check it, so callers must. The error table serves both directions: literal to CellError when
 * parsing, CellError to name when rendering.
 */
#include "ondrel_io/excel/cell.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "base/float_text.hpp"

namespace ondrel_io::excel {

namespace {

struct ErrorName {
  std::string_view literal;  // as a workbook stores it
  std::string_view kind;     // as a cell's text names it
};

// In CellError order.
constexpr std::array<ErrorName, 8> kErrors{{
    {"#DIV/0!", "Div0"},
    {"#N/A", "NA"},
    {"#NAME?", "Name"},
    {"#NULL!", "Null"},
    {"#NUM!", "Num"},
    {"#REF!", "Ref"},
    {"#VALUE!", "Value"},
    {"#GETTING_DATA", "GettingData"},
}};

}  // namespace

// The match is exact and the table index becomes the enum value: "#N/A" is found at index 1,
// CellError::NA, which renders as "#ERR:NA". On false, out is left untouched.
bool parse_error_literal(std::string_view text, CellError& out) noexcept {
  for (std::size_t i = 0; i < kErrors.size(); ++i) {
    if (kErrors[i].literal == text) {
      out = static_cast<CellError>(i);
      return true;
    }
  }
  return false;
}

Cell Cell::integer(std::int64_t v) noexcept {
  Cell c;
  c.kind_ = CellKind::Int;
  c.i_ = v;
  return c;
}

Cell Cell::number(double v) noexcept {
  Cell c;
  c.kind_ = CellKind::Float;
  c.f_ = v;
  return c;
}

// The serial stays in the float member, so as_float() reads it too.
Cell Cell::date_time(double serial) noexcept {
  Cell c = number(serial);
  c.kind_ = CellKind::DateTime;
  return c;
}

Cell Cell::boolean(bool v) noexcept {
  Cell c;
  c.kind_ = CellKind::Bool;
  c.i_ = v ? 1 : 0;
  return c;
}

Cell Cell::error(CellError e) noexcept {
  Cell c;
  c.kind_ = CellKind::Error;
  c.error_ = e;
  return c;
}

// Stores only the pointer and the length; no bytes are copied.
Cell Cell::text(CellKind kind, std::string_view text) noexcept {
  Cell c;
  c.kind_ = kind;
  c.text_ = text.data();
  c.len_ = static_cast<std::uint32_t>(text.size());
  return c;
}

void append_cell_text(std::string& out, const Cell& cell) {
  switch (cell.kind()) {
    case CellKind::Empty: return;
    case CellKind::Int: {
      // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out
      // of room and its error code needs no check.
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, cell.as_int());
      out.append(buf, r.ptr);
      return;
    }
    case CellKind::Float:
    case CellKind::DateTime: base::float_text::append_shortest(out, cell.as_float()); return;
    case CellKind::String:
    case CellKind::DateTimeIso:
    case CellKind::DurationIso: out.append(cell.as_text()); return;
    case CellKind::Bool: out.append(cell.as_bool() ? "true" : "false"); return;
    case CellKind::Error:
      out.append("#ERR:");
      out.append(kErrors[static_cast<std::size_t>(cell.as_error())].kind);
      return;
  }
}

std::string cell_to_string(const Cell& cell) {
  std::string out;
  append_cell_text(out, cell);
  return out;
}

}  // namespace ondrel_io::excel
