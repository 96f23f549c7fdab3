#include "virozi_dedor/morphology.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "base/cancel.hpp"
#include "virozi_dedor/error.hpp"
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

// clang (14) cannot clone function templates per instruction set; its builds
// (the fuzz targets) take the compiler's target as it is.
#if defined(__clang__)
#define FOLD_CLONES
#else
#define FOLD_CLONES __attribute__((target_clones("arch=skylake-avx512", "avx2", "default")))
#endif

template <bool Max>
FOLD_CLONES void fold(u8* dst, const u8* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const u8 a = dst[i], b = src[i];
    if constexpr (Max)
      dst[i] = a > b ? a : b;
    else
      dst[i] = a < b ? a : b;
  }
}

template <bool Max>
FOLD_CLONES void fold_into(u8* dst, const u8* a, const u8* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const u8 x = a[i], y = b[i];
    if constexpr (Max)
      dst[i] = x > y ? x : y;
    else
      dst[i] = x < y ? x : y;
  }
}

// Doubling: from a[x] covering x … x + r (or x − r … x when `left`), each
// pass joins a[x] with a[x ± step], step ≤ r + 1, until the reach is `want`.
// The last pass writes `out`; the others alternate between two scratch rows.
template <bool Max>
const u8* reach(const u8* src, std::size_t w, std::size_t want, bool left, u8* out, u8* scratch) {
  const u8* a = src;
  std::size_t r = 0;
  int turn = 0;
  while (r < want) {
    const std::size_t step = std::min(r + 1, want - r);
    u8* target = r + step == want ? out : scratch + (turn ^= 1) * w;
    if (left) {
      std::memcpy(target, a, step);
      fold_into<Max>(target + step, a + step, a, w - step);
    } else {
      fold_into<Max>(target, a, a + step, w - step);
      std::memcpy(target + (w - step), a + (w - step), step);
    }
    a = target;
    r += step;
  }
  return a;
}

// dst[x] = the extremum of src[x + o] over o in lo … hi with x + o inside
// (lo ≤ 0 ≤ hi, both within the row). `scratch` holds three rows.
template <bool Max>
void row_extremum(u8* dst, const u8* src, std::size_t w, std::ptrdiff_t lo, std::ptrdiff_t hi, u8* scratch) {
  if (hi > 0)
    reach<Max>(src, w, static_cast<std::size_t>(hi), false, dst, scratch);
  else
    std::memcpy(dst, src, w);
  if (lo < 0) {
    u8* left = scratch + 2 * w;
    reach<Max>(src, w, static_cast<std::size_t>(-lo), true, left, scratch);
    fold<Max>(dst, left, w);
  }
}

// Consecutive window rows with the same member columns: their extremum is
// the row extremum of their column extremum.
struct Band {
  i128 r0, r1;  // row offsets from the anchor, inclusive
  i128 lo, hi;  // member column offsets
};

std::vector<Band> bands(const std::vector<Span>& rows) {
  std::vector<Band> out;
  for (const Span& s : rows) {
    if (!out.empty() && out.back().lo == s.lo && out.back().hi == s.hi && out.back().r1 + 1 == s.row)
      out.back().r1 = s.row;
    else
      out.push_back({s.row, s.row, s.lo, s.hi});
  }
  return out;
}

// Bands of more rows than this take the streaming column extremum below
// instead of folding all their rows for every output row.
constexpr i128 kDirectRows = 4;

// Column extrema of one band of L window rows for output rows 0, 1, 2, … in
// turn, at about three row folds per output row whatever L is (van Herk /
// Gil-Werman along the columns). Output rows come in blocks of L: the window
// of row Y + i is the suffix i … L − 1 of the L input rows starting at
// Y + r0 joined with the prefix 0 … i − 1 of the L rows after them. Rows
// outside the image read as the identity row, which changes no extremum.
template <bool Max>
class ColumnStream {
 public:
  ColumnStream(const u8* in, std::size_t h, std::size_t w, const Band& b, const u8* identity)
      : in_(in), h_(h), w_(w), r0_(b.r0), len_(static_cast<std::size_t>(b.r1 - b.r0 + 1)), identity_(identity),
        suffix_(len_ * w), prefix_(w), col_(w) {}

  const u8* next() {
    if (i_ == len_ || y_ == 0) start_block();
    const u8* s = suffix_.data() + i_ * w_;
    const u8* out = s;
    if (i_ > 0) {
      const u8* r = row(base_ + static_cast<i128>(len_ + i_ - 1));
      if (i_ == 1)
        std::memcpy(prefix_.data(), r, w_);
      else
        fold<Max>(prefix_.data(), r, w_);
      fold_into<Max>(col_.data(), s, prefix_.data(), w_);
      out = col_.data();
    }
    ++i_;
    ++y_;
    return out;
  }

 private:
  const u8* row(i128 r) const {
    return r < 0 || r >= static_cast<i128>(h_) ? identity_ : in_ + static_cast<std::size_t>(r) * w_;
  }
  void start_block() {
    base::check_cancel();  // a block folds as many rows as the band has
    base_ = static_cast<i128>(y_) + r0_;
    u8* s = suffix_.data();
    std::memcpy(s + (len_ - 1) * w_, row(base_ + static_cast<i128>(len_) - 1), w_);
    for (std::size_t j = len_ - 1; j-- > 0;)
      fold_into<Max>(s + j * w_, row(base_ + static_cast<i128>(j)), s + (j + 1) * w_, w_);
    i_ = 0;
  }

  const u8* in_;
  std::size_t h_, w_;
  i128 r0_;
  std::size_t len_;
  const u8* identity_;
  std::vector<u8> suffix_, prefix_, col_;
  std::size_t y_ = 0, i_ = 0;
  i128 base_ = 0;
};

template <bool Max>
Image<u8> extremum(const Image<u8>& image, const StructuringElement& e) {
  if (image.format() != PixelFormat::Gray) throw ImageError::unsupported_channels(image.channels());
  if (e.kind == StructuringElement::Kind::Rect && (e.height == 0 || e.width == 0))
    throw ImageError::invalid_parameter("structuring element", "dimensions must be positive");
  const std::size_t h = image.height(), w = image.width();
  const u8* in = image.samples().data();
  std::vector<u8> out = alloc::buffer<u8>(h * w);
  const std::vector<Band> bs = bands(spans(e, h, w));
  const std::vector<u8> identity(w, Max ? 0 : 255);
  std::vector<std::unique_ptr<ColumnStream<Max>>> tall(bs.size());
  for (std::size_t i = 0; i < bs.size(); ++i)
    if (bs[i].r1 - bs[i].r0 + 1 > kDirectRows)
      tall[i] = std::make_unique<ColumnStream<Max>>(in, h, w, bs[i], identity.data());
  std::vector<u8> column(w), scratch(3 * w), part(w);
  // A large disk has a band per window row, each a few passes over the row.
  base::CancelCounter cancel;
  for (std::size_t y = 0; y < h; ++y) {
    u8* dst = out.data() + y * w;
    bool first = true;
    for (std::size_t i = 0; i < bs.size(); ++i) {
      const Band& b = bs[i];
      cancel.add(w * (b.r1 - b.r0 + 1 > kDirectRows ? 4 : static_cast<std::size_t>(b.r1 - b.r0 + 2)));
      // The band's column extremum for this output row.
      const u8* col = nullptr;
      if (tall[i]) {
        col = tall[i]->next();
      } else {
        std::size_t count = 0;
        for (i128 r = b.r0; r <= b.r1; ++r) {
          const i128 yy = static_cast<i128>(y) + r;
          if (yy < 0 || yy >= static_cast<i128>(h)) continue;
          const u8* row = in + static_cast<std::size_t>(yy) * w;
          if (count == 0)
            col = row;
          else if (count == 1)
            fold_into<Max>(column.data(), col, row, w);
          else
            fold<Max>(column.data(), row, w);
          ++count;
        }
        if (count > 1) col = column.data();
      }
      if (col == nullptr) continue;
      u8* target = first ? dst : part.data();
      row_extremum<Max>(target, col, w, static_cast<std::ptrdiff_t>(b.lo), static_cast<std::ptrdiff_t>(b.hi),
                        scratch.data());
      if (!first) fold<Max>(dst, part.data(), w);
      first = false;
    }
  }
  return Image<u8>::assemble(std::move(out), w, h, PixelFormat::Gray, "dimensions unchanged");
}

}  // namespace

std::optional<StructuringElement> StructuringElement::named(std::string_view kind, std::uint64_t size) {
  const std::string k = base::ascii::lowered(kind);
  if (k == "rect") return rect(size, size);
  if (k == "cross") return cross(size);
  if (k == "disk") return disk(size);
  return std::nullopt;
}

StructuringElement StructuringElement::parse(std::string_view kind, std::uint64_t size) {
  if (auto element = named(kind, size)) return *element;
  std::string text = "unknown structuring element: ";
  text += kind;
  text += " (use rect/cross/disk)";
  throw ImageError::refused(std::move(text));
}

Image<u8> erode(const Image<u8>& image, const StructuringElement& element) { return extremum<false>(image, element); }
Image<u8> dilate(const Image<u8>& image, const StructuringElement& element) { return extremum<true>(image, element); }
Image<u8> opening(const Image<u8>& image, const StructuringElement& element) {
  return dilate(erode(image, element), element);
}
Image<u8> closing(const Image<u8>& image, const StructuringElement& element) {
  return erode(dilate(image, element), element);
}

}  // namespace virozi_dedor::morphology
