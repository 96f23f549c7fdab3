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

// dst[x] folded with src[x + o] for every o in lo … hi with x + o inside.
template <bool Max>
void fold_span(u8* dst, const u8* src, std::size_t w, std::ptrdiff_t lo, std::ptrdiff_t hi) {
  for (std::ptrdiff_t o = lo; o <= hi; ++o) {
    const std::size_t x0 = o < 0 ? static_cast<std::size_t>(-o) : 0;
    const std::size_t x1 = o > 0 ? w - static_cast<std::size_t>(o) : w;
    fold<Max>(dst + x0, src + x0 + o, x1 - x0);
  }
}

template <bool Max>
Image<u8> extremum(const Image<u8>& image, const StructuringElement& e) {
  if (image.format() != PixelFormat::Gray) throw ImageError::unsupported_channels(image.channels());
  if (e.kind == StructuringElement::Kind::Rect && (e.height == 0 || e.width == 0))
    throw ImageError::invalid_parameter("structuring element", "dimensions must be positive");
  const std::size_t h = image.height(), w = image.width();
  const u8* in = image.samples().data();
  const u8 identity = Max ? 0 : 255;
  std::vector<u8> out = alloc::buffer<u8>(h * w, identity);
  const std::vector<Span> rows = spans(e, h, w);
  if (e.kind == StructuringElement::Kind::Rect) {
    // Separable: the row extremum once per input row, then over the window rows.
    const auto lo = static_cast<std::ptrdiff_t>(rows.front().lo), hi = static_cast<std::ptrdiff_t>(rows.front().hi);
    std::vector<u8> across = alloc::buffer<u8>(h * w, identity);
    for (std::size_t y = 0; y < h; ++y) fold_span<Max>(across.data() + y * w, in + y * w, w, lo, hi);
    for (std::size_t y = 0; y < h; ++y)
      for (const Span& s : rows) {
        const i128 yy = static_cast<i128>(y) + s.row;
        if (yy < 0 || yy >= static_cast<i128>(h)) continue;
        fold<Max>(out.data() + y * w, across.data() + static_cast<std::size_t>(yy) * w, w);
      }
  } else {
    for (std::size_t y = 0; y < h; ++y)
      for (const Span& s : rows) {
        const i128 yy = static_cast<i128>(y) + s.row;
        if (yy < 0 || yy >= static_cast<i128>(h)) continue;
        fold_span<Max>(out.data() + y * w, in + static_cast<std::size_t>(yy) * w, w,
                       static_cast<std::ptrdiff_t>(s.lo), static_cast<std::ptrdiff_t>(s.hi));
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
