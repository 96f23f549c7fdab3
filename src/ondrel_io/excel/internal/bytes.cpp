#include "ondrel_io/excel/internal/bytes.hpp"

namespace ondrel_io::excel::internal {

Cell rk_cell(std::uint32_t rk) noexcept {
  const bool hundredths = (rk & 1u) != 0;
  if ((rk & 2u) != 0) {
    // The upper 30 bits as a signed integer: an arithmetic shift of the
    // two's-complement word, written out so no shift of a negative is needed.
    const std::int64_t v = static_cast<std::int64_t>(rk >> 2) - ((rk & 0x80000000u) != 0 ? (std::int64_t{1} << 30) : 0);
    if (!hundredths) return Cell::integer(v);
    return Cell::number(static_cast<double>(v) / 100.0);
  }
  const std::uint64_t bits = std::uint64_t{rk & 0xFFFFFFFCu} << 32;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return Cell::number(hundredths ? d / 100.0 : d);
}

bool error_from_code(std::uint8_t code, CellError& out) noexcept {
  switch (code) {
    case 0x00: out = CellError::Null; return true;
    case 0x07: out = CellError::Div0; return true;
    case 0x0F: out = CellError::Value; return true;
    case 0x17: out = CellError::Ref; return true;
    case 0x1D: out = CellError::Name; return true;
    case 0x24: out = CellError::Num; return true;
    case 0x2A: out = CellError::NA; return true;
    case 0x2B: out = CellError::GettingData; return true;
    default: return false;
  }
}

}  // namespace ondrel_io::excel::internal
