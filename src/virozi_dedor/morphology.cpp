#include "virozi_dedor/morphology.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "virozi_dedor/internal/alloc.hpp"

namespace virozi_dedor::morphology {

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// One window row's members: the column offsets lo … hi from the anchor.
struct Span {
  i128 row;  // row offset from the anchor
  i128 lo, hi;
};

// ⌊√n⌋ for a 128-bit n.
u128 isqrt(u128 n) {
  u128 r = static_cast<u128>(std::sqrt(static_cast<long double>(n)));
  while (r > 0 && r * r > n) --r;
  while ((r + 1) * (r + 1) <= n) ++r;
  return r;
}

// The member spans of the window rows whose input rows can lie inside an image
// of height h: other rows never contribute, however large the element.
std::vector<Span> spans(const StructuringElement& e, std::size_t h, std::size_t w) {
  std::vector<Span> out;
  const i128 reach_r = static_cast<i128>(h) - 1, reach_c = static_cast<i128>(w) - 1;
  auto clip_c = [&](i128 lo, i128 hi) { return std::pair{std::max(lo, -reach_c), std::min(hi, reach_c)}; };
  if (e.kind == StructuringElement::Kind::Rect) {
    const i128 r0 = -static_cast<i128>(e.height / 2), r1 = static_cast<i128>(e.height - 1 - e.height / 2);
    const i128 c0 = -static_cast<i128>(e.width / 2), c1 = static_cast<i128>(e.width - 1 - e.width / 2);
    const auto [lo, hi] = clip_c(c0, c1);
    for (i128 r = std::max(r0, -reach_r); r <= std::min(r1, reach_r); ++r) out.push_back({r, lo, hi});
    return out;
  }
  const i128 rad = static_cast<i128>(e.height);
  for (i128 r = std::max(-rad, -reach_r); r <= std::min(rad, reach_r); ++r) {
    i128 half;
    if (e.kind == StructuringElement::Kind::Cross) {
      half = r == 0 ? rad : 0;
    } else {
      // (r² + c² ≤ rad²): c up to ⌊√(rad² − r²)⌋, in exact 128-bit arithmetic.
      const u128 urad = static_cast<u128>(rad), ur = static_cast<u128>(r < 0 ? -r : r);
      const u128 room = (urad - ur) * (urad + ur);
      const u128 cap = static_cast<u128>(reach_c);
      half = static_cast<i128>(cap * cap <= room ? cap : isqrt(room));
    }
    const auto [lo, hi] = clip_c(-half, half);
    out.push_back({r, lo, hi});
  }
  return out;
}

template <bool Max>
__attribute__((target_clones("avx2", "default"))) void fold(u8* dst, const u8* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const u8 a = dst[i], b = src[i];
    if constexpr (Max)
      dst[i] = a > b ? a : b;
    else
      dst[i] = a < b ? a : b;
  }
}

template <bool Max>
__attribute__((target_clones("avx2", "default"))) void fold_into(u8* dst, const u8* a, const u8* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const u8 x = a[i], y = b[i];
    if constexpr (Max)
      dst[i] = x > y ? x : y;
    else
      dst[i] = x < y ? x : y;
  }
}

// dst[x] = the extremum of src[x + o] over o in lo … hi with x + o inside
// (lo ≤ 0 ≤ hi). Long windows double their reach from pairs of shorter ones.
template <bool Max>
void row_extremum(u8* dst, const u8* src, std::size_t w, std::ptrdiff_t lo, std::ptrdiff_t hi, u8* scratch) {
  std::memcpy(dst, src, w);
  // The right reach: dst[x] covers x … x + hi (clipped), built by doubling in scratch.
  std::ptrdiff_t reach = 0;
  if (hi > 0) {
    u8* a = scratch;  // a[x] covers x … x + reach
    u8* b = scratch + w;
    std::memcpy(a, src, w);
    while (reach < hi) {
      // a[x] ∪ a[x + step] covers x … x + reach + step.
      const std::size_t step = static_cast<std::size_t>(std::min(reach + 1, hi - reach));
      fold_into<Max>(b, a, a + step, w - step);
      std::memcpy(b + (w - step), a + (w - step), step);
      std::swap(a, b);
      reach += static_cast<std::ptrdiff_t>(step);
    }
    std::memcpy(dst, a, w);
  }
  if (lo < 0) {
    // The left reach on the source alone (scratch[x] covers x − r … x), then
    // one fold into dst, so both halves meet at x.
    u8* a = scratch;
    u8* b = scratch + w;
    std::memcpy(a, src, w);
    std::ptrdiff_t r = 0;
    const std::ptrdiff_t want = -lo;
    while (r < want) {
      const std::size_t step = static_cast<std::size_t>(std::min(r + 1, want - r));
      std::memcpy(b, a, step);
      fold_into<Max>(b + step, a + step, a, w - step);
      std::swap(a, b);
      r += static_cast<std::ptrdiff_t>(step);
    }
    fold<Max>(dst, a, w);
  }
}

template <bool Max>
Image<u8> extremum(const Image<u8>& image, const StructuringElement& e) {
  if (image.format() != PixelFormat::Gray) throw ImageError::unsupported_channels(image.channels());
  if (e.kind == StructuringElement::Kind::Rect && (e.height == 0 || e.width == 0))
    throw ImageError::invalid_parameter("structuring element", "dimensions must be positive");
  const std::size_t h = image.height(), w = image.width();
  const u8* in = image.samples().data();
  std::vector<u8> out = alloc::buffer<u8>(h * w);
  const std::vector<Span> rows = spans(e, h, w);
  std::vector<u8> column(w), scratch(2 * w), part(w);
  // The window rows whose input row lies inside, for output row y.
  auto each_row = [&](std::size_t y, auto&& body) {
    for (const Span& s : rows) {
      const i128 yy = static_cast<i128>(y) + s.row;
      if (yy >= 0 && yy < static_cast<i128>(h)) body(s, static_cast<std::size_t>(yy));
    }
  };
  for (std::size_t y = 0; y < h; ++y) {
    u8* dst = out.data() + y * w;
    if (e.kind == StructuringElement::Kind::Rect) {
      // Separable: the column extremum over the window rows, then along the row.
      bool first = true;
      each_row(y, [&](const Span&, std::size_t yy) {
        if (first)
          std::memcpy(column.data(), in + yy * w, w);
        else
          fold<Max>(column.data(), in + yy * w, w);
        first = false;
      });
      const Span& s = rows.front();
      row_extremum<Max>(dst, column.data(), w, static_cast<std::ptrdiff_t>(s.lo), static_cast<std::ptrdiff_t>(s.hi),
                        scratch.data());
    } else {
      bool first = true;
      each_row(y, [&](const Span& s, std::size_t yy) {
        u8* target = first ? dst : part.data();
        row_extremum<Max>(target, in + yy * w, w, static_cast<std::ptrdiff_t>(s.lo), static_cast<std::ptrdiff_t>(s.hi),
                          scratch.data());
        if (!first) fold<Max>(dst, part.data(), w);
        first = false;
      });
    }
  }
  return Image<u8>::assemble(std::move(out), w, h, PixelFormat::Gray, "dimensions unchanged");
}

}  // namespace

Image<u8> erode(const Image<u8>& image, const StructuringElement& element) { return extremum<false>(image, element); }
Image<u8> dilate(const Image<u8>& image, const StructuringElement& element) { return extremum<true>(image, element); }
Image<u8> opening(const Image<u8>& image, const StructuringElement& element) {
  return dilate(erode(image, element), element);
}
Image<u8> closing(const Image<u8>& image, const StructuringElement& element) {
  return erode(dilate(image, element), element);
}

}  // namespace virozi_dedor::morphology
