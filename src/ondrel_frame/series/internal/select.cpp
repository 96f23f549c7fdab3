#include "ondrel_frame/series/internal/select.hpp"

#include <cstring>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu.hpp"

namespace ondrel_frame::series::select {

namespace kernel {
namespace {

template <std::size_t W>
struct Word;
template <>
struct Word<1> {
  using type = std::uint8_t;
};
template <>
struct Word<2> {
  using type = std::uint16_t;
};
template <>
struct Word<4> {
  using type = std::uint32_t;
};
template <>
struct Word<8> {
  using type = std::uint64_t;
};

// Branch-free: every row is written at the next free slot and the slot is
// claimed only when the row is selected. Stopping before the last selected
// row keeps every store inside the output, since fewer than `cap` rows
// precede that one.
template <std::size_t W>
std::size_t compact_rows(const unsigned char* src, const std::uint8_t* f, std::size_t n, bool want_set,
                         unsigned char* dst) {
  using U = typename Word<W>::type;
  const std::uint8_t want = want_set ? 1 : 0;
  std::size_t last = n;  // one past the last selected row
  while (last > 0 && static_cast<std::uint8_t>(f[last - 1] != 0) != want) --last;
  if (last == 0) return 0;
  std::size_t j = 0;
  for (std::size_t p = 0; p + 1 < last; ++p) {
    U v;
    std::memcpy(&v, src + p * W, W);
    std::memcpy(dst + j * W, &v, W);
    j += static_cast<std::uint8_t>(f[p] != 0) == want;
  }
  std::memcpy(dst + j * W, src + (last - 1) * W, W);
  return j + 1;
}

std::size_t compact_scalar_any(std::size_t width, const unsigned char* src, const std::uint8_t* f,
                               std::size_t n, bool want_set, unsigned char* dst) {
  switch (width) {
    case 1: return compact_rows<1>(src, f, n, want_set, dst);
    case 2: return compact_rows<2>(src, f, n, want_set, dst);
    case 4: return compact_rows<4>(src, f, n, want_set, dst);
    case 8: return compact_rows<8>(src, f, n, want_set, dst);
    default: base::fault("row width " + std::to_string(width) + " has no compaction kernel");
  }
}

#if defined(__x86_64__)
// Shuffle tables indexed by the selection bits of a group of rows: entry b
// lists the selected rows' bytes (or 32-bit lanes) first, in row order.
struct Tables {
  alignas(32) std::uint32_t lanes64[16][8];    // 4 rows of 8 bytes: vpermd lane pairs
  alignas(32) std::uint32_t lanes32[256][8];   // 8 rows of 4 bytes: vpermd lanes
  alignas(16) std::uint8_t bytes16[256][16];   // 8 rows of 2 bytes: pshufb bytes
  alignas(16) std::uint8_t bytes8[256][16];    // 8 rows of 1 byte: pshufb bytes
};

constexpr Tables make_tables() {
  Tables t{};
  for (unsigned b = 0; b < 16; ++b) {
    unsigned k = 0;
    for (unsigned r = 0; r < 4; ++r) {
      if (b >> r & 1) {
        t.lanes64[b][k++] = 2 * r;
        t.lanes64[b][k++] = 2 * r + 1;
      }
    }
  }
  for (unsigned b = 0; b < 256; ++b) {
    unsigned k = 0, k16 = 0;
    for (unsigned r = 0; r < 8; ++r) {
      if (b >> r & 1) {
        t.lanes32[b][k] = r;
        t.bytes8[b][k] = static_cast<std::uint8_t>(r);
        ++k;
        t.bytes16[b][k16++] = static_cast<std::uint8_t>(2 * r);
        t.bytes16[b][k16++] = static_cast<std::uint8_t>(2 * r + 1);
      }
    }
  }
  return t;
}

constexpr Tables kTables = make_tables();

// Rows go in blocks of 32, one flag vector each. A block runs only while
// 32 free slots remain, so every store (at most one vector past the block's
// last selected row, within those 32 slots) lands inside the output; the
// rows after the last such block go through the scalar loop.
template <std::size_t W>
__attribute__((target("avx2"))) std::size_t compact_rows_avx2(const unsigned char* src, const std::uint8_t* f,
                                                             std::size_t n, bool want_set, unsigned char* dst,
                                                             std::size_t cap) {
  const __m256i zero = _mm256_setzero_si256();
  const std::uint32_t flip = want_set ? 0xFFFFFFFFu : 0u;
  std::size_t p = 0, j = 0;
  for (; p + 32 <= n && j + 32 <= cap; p += 32) {
    const __m256i fv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + p));
    std::uint32_t bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(fv, zero))) ^ flip;
    const unsigned char* s = src + p * W;
    if (bits == 0xFFFFFFFFu) {
      std::memcpy(dst + j * W, s, 32 * W);
      j += 32;
      continue;
    }
    if (bits == 0) continue;  // a selective mask: most blocks keep nothing
    if constexpr (W == 8) {
      for (int g = 0; g < 8; ++g, bits >>= 4, s += 32) {
        const unsigned b = bits & 0xF;
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
        const __m256i idx = _mm256_load_si256(reinterpret_cast<const __m256i*>(kTables.lanes64[b]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + j * 8), _mm256_permutevar8x32_epi32(v, idx));
        j += static_cast<std::size_t>(__builtin_popcount(b));
      }
    } else if constexpr (W == 4) {
      for (int g = 0; g < 4; ++g, bits >>= 8, s += 32) {
        const unsigned b = bits & 0xFF;
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
        const __m256i idx = _mm256_load_si256(reinterpret_cast<const __m256i*>(kTables.lanes32[b]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + j * 4), _mm256_permutevar8x32_epi32(v, idx));
        j += static_cast<std::size_t>(__builtin_popcount(b));
      }
    } else if constexpr (W == 2) {
      for (int g = 0; g < 4; ++g, bits >>= 8, s += 16) {
        const unsigned b = bits & 0xFF;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i idx = _mm_load_si128(reinterpret_cast<const __m128i*>(kTables.bytes16[b]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j * 2), _mm_shuffle_epi8(v, idx));
        j += static_cast<std::size_t>(__builtin_popcount(b));
      }
    } else {
      for (int g = 0; g < 4; ++g, bits >>= 8, s += 8) {
        const unsigned b = bits & 0xFF;
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
        const __m128i idx = _mm_load_si128(reinterpret_cast<const __m128i*>(kTables.bytes8[b]));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + j), _mm_shuffle_epi8(v, idx));
        j += static_cast<std::size_t>(__builtin_popcount(b));
      }
    }
  }
  return j + compact_rows<W>(src + p * W, f + p, n - p, want_set, dst + j * W);
}
#endif

}  // namespace

std::size_t compact_scalar(std::size_t width, const void* src, const std::uint8_t* flags, std::size_t n,
                           bool want_set, void* dst, std::size_t cap) {
  (void)cap;  // the scalar loop stays inside the output by construction
  return compact_scalar_any(width, static_cast<const unsigned char*>(src), flags, n, want_set,
                            static_cast<unsigned char*>(dst));
}

#if defined(__x86_64__)
std::size_t compact_avx2(std::size_t width, const void* src, const std::uint8_t* flags, std::size_t n,
                         bool want_set, void* dst, std::size_t cap) {
  const auto* s = static_cast<const unsigned char*>(src);
  auto* d = static_cast<unsigned char*>(dst);
  switch (width) {
    case 1: return compact_rows_avx2<1>(s, flags, n, want_set, d, cap);
    case 2: return compact_rows_avx2<2>(s, flags, n, want_set, d, cap);
    case 4: return compact_rows_avx2<4>(s, flags, n, want_set, d, cap);
    case 8: return compact_rows_avx2<8>(s, flags, n, want_set, d, cap);
    default: base::fault("row width " + std::to_string(width) + " has no compaction kernel");
  }
}

bool have_avx2() noexcept { return base::cpu::has_avx2(); }
#else
std::size_t compact_avx2(std::size_t width, const void* src, const std::uint8_t* flags, std::size_t n,
                         bool want_set, void* dst, std::size_t cap) {
  return compact_scalar(width, src, flags, n, want_set, dst, cap);
}
bool have_avx2() noexcept { return false; }
#endif

std::size_t compact(std::size_t width, const void* src, const std::uint8_t* flags, std::size_t n, bool want_set,
                    void* dst, std::size_t cap) {
  if (have_avx2()) return compact_avx2(width, src, flags, n, want_set, dst, cap);
  return compact_scalar(width, src, flags, n, want_set, dst, cap);
}

}  // namespace kernel


std::size_t count_true(MaskView m) noexcept {
  std::size_t c = 0;
  for (const std::uint8_t b : m) c += b != 0;
  return c;
}

bool any_true(MaskView m) noexcept {
  return std::any_of(m.begin(), m.end(), [](std::uint8_t b) { return b != 0; });
}

Mask negate(MaskView m) {
  Mask out(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) out[i] = m[i] == 0;
  return out;
}

void append_mask_debug(std::string& out, const std::optional<Mask>& m) {
  if (!m) {
    out += "None";
    return;
  }
  out += "Some([";
  for (std::size_t i = 0; i < m->size(); ++i) {
    if (i) out += ", ";
    out += (*m)[i] ? "true" : "false";
  }
  out += "])";
}

void index_fault(std::size_t len, std::size_t index) {
  base::fault("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                     std::to_string(index));
}

}  // namespace ondrel_frame::series::select
