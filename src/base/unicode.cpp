#include "base/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/fault.hpp"

namespace base::unicode {

CaseMapper::CaseMapper() {
  UErrorCode err = U_ZERO_ERROR;
  map_ = ucasemap_open("", 0, &err);
  if (U_FAILURE(err)) fault("case mapper could not be created");
}

CaseMapper::~CaseMapper() { ucasemap_close(map_); }

void CaseMapper::append(std::string& out, std::string_view s, bool upper) {
  // ICU works with 32-bit lengths; longer rows are mapped in pieces cut at
  // code-point boundaries, small enough that even a threefold growth fits
  // (the sigma context at a cut is then lost, which only a cell of hundreds
  // of megabytes could notice).
  constexpr std::size_t kPiece = std::size_t{1} << 28;
  while (s.size() > kPiece) {
    std::size_t cut = kPiece;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    append_piece(out, s.substr(0, cut), upper);
    s.remove_prefix(cut);
  }
  append_piece(out, s, upper);
}

void CaseMapper::append_piece(std::string& out, std::string_view s, bool upper) {
  const std::size_t base = out.size();
  // Case mapping grows UTF-8 by at most a factor of three.
  std::size_t cap = s.size() + 16;
  for (;;) {
    out.resize(base + cap);
    UErrorCode err = U_ZERO_ERROR;
    const auto len = static_cast<std::int32_t>(s.size());
    const auto dcap = static_cast<std::int32_t>(std::min<std::size_t>(cap, INT32_MAX));
    const std::int32_t got = upper ? ucasemap_utf8ToUpper(map_, out.data() + base, dcap, s.data(), len, &err)
                                   : ucasemap_utf8ToLower(map_, out.data() + base, dcap, s.data(), len, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR && static_cast<std::size_t>(got) > cap) {
      cap = static_cast<std::size_t>(got);
      continue;
    }
    if (U_FAILURE(err)) fault("case mapping failed");
    out.resize(base + static_cast<std::size_t>(got));
    return;
  }
}

std::uint64_t count_code_points(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::uint64_t count = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      ++count;
      continue;
    }
    // ICU's decoder decides how many bytes one code point (or one ill-formed
    // sequence) spans; it takes 32-bit offsets, hence the window.
    const std::size_t window = std::min<std::size_t>(n - i, 4);
    std::int32_t k = 0;
    UChar32 c;
    U8_NEXT(p + i, k, static_cast<std::int32_t>(window), c);
    (void)c;
    i += static_cast<std::size_t>(k);
    ++count;
  }
  return count;
}

std::size_t next_code_point(std::string_view s, std::size_t i) noexcept {
  const std::size_t window = std::min<std::size_t>(s.size() - i, 4);
  std::int32_t k = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data() + i), k, static_cast<std::int32_t>(window), c);
  (void)c;
  return i + static_cast<std::size_t>(k);
}

}  // namespace base::unicode
