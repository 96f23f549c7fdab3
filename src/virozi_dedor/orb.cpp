#include "virozi_dedor/orb.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/cancel.hpp"
#include "virozi_dedor/internal/alloc.hpp"
#include "virozi_dedor/internal/fast.hpp"

namespace virozi_dedor::orb {

std::uint16_t max_contiguous(const std::array<bool, 16>& flags) {
  std::uint16_t best = 0, run = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    run = flags[i % 16] ? static_cast<std::uint16_t>(run + 1) : 0;
    best = std::max(best, run);
  }
  return best;
}

}  // namespace virozi_dedor::orb

namespace virozi_dedor::internal {

namespace {

// Circle of radius 3, from straight above, clockwise: (row, column) offsets.
constexpr std::array<std::array<int, 2>, 16> kCircle{{{-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}, {0, 3}, {1, 3},
                                                      {2, 2}, {3, 1}, {3, 0}, {3, -1}, {2, -2}, {1, -3},
                                                      {0, -3}, {-1, -3}, {-2, -2}, {-3, -1}}};
constexpr std::uint16_t kMinArc = 9;

}  // namespace

namespace {

// Bit i of the masks is set when circle pixel i of candidate x is brighter
// than p + t (bright) or darker than p − t (dark), for the candidates
// x = 3 … w − 4 of one row; bits 0–7 and 8–15 go to separate byte masks so
// that every pass works on bytes. In saturating byte arithmetic p + t above
// 255 becomes 255, which no pixel exceeds, and p − t below 0 becomes 0, which
// no pixel is below: the same tests as in wider integers.
__attribute__((always_inline)) inline void flag_pass(const image::u8* __restrict q, const image::u8* __restrict hi,
                                                     const image::u8* __restrict lo, image::u8* __restrict b,
                                                     image::u8* __restrict d, image::u8 bit, std::size_t n) {
  for (std::size_t x = 0; x < n; ++x) {
    const image::u8 u = q[x];
    b[x] |= u > hi[x] ? bit : 0;
    d[x] |= u < lo[x] ? bit : 0;
  }
}

__attribute__((target_clones("arch=skylake-avx512", "avx2", "default"))) void circle_masks(
    const image::u8* row, std::size_t w, const std::array<std::ptrdiff_t, 16>& off, image::u8 t, image::u8* hi,
    image::u8* lo, image::u8* b0, image::u8* b1, image::u8* d0, image::u8* d1) {
  const std::size_t n = w - 6;
  const image::u8* c = row + 3;
  for (std::size_t x = 0; x < n; ++x) {
    const unsigned v = c[x];
    hi[x] = static_cast<image::u8>(v + t > 255 ? 255 : v + t);
    lo[x] = static_cast<image::u8>(v < t ? 0 : v - t);
    b0[x] = b1[x] = d0[x] = d1[x] = 0;
  }
  for (std::size_t i = 0; i < 16; ++i)
    flag_pass(c + off[i], hi, lo, i < 8 ? b0 : b1, i < 8 ? d0 : d1, static_cast<image::u8>(1u << (i % 8)), n);
}

// max_contiguous of a 16-bit flag mask: the longest run of ones in the mask
// written twice (each `d &= d << 1` shortens every run by one).
std::uint16_t arc_of(std::uint16_t m) {
  if (m == 0xFFFF) return 32;
  std::uint32_t d = m | (static_cast<std::uint32_t>(m) << 16);
  std::uint16_t n = 0;
  while (d) {
    d &= d << 1;
    ++n;
  }
  return n;
}

// Whether the doubled mask holds a run of at least 9 ones.
bool has_arc9(std::uint16_t m) {
  std::uint32_t d = m | (static_cast<std::uint32_t>(m) << 16);
  d &= d >> 1;  // runs of 2
  d &= d >> 2;  // runs of 4
  d &= d >> 4;  // runs of 8
  d &= d >> 1;  // runs of 9
  return d != 0;
}

}  // namespace

std::vector<features::Corner> fast_corners(const Image<image::u8>& image, image::u8 threshold, bool nonmax) {
  std::vector<features::Corner> out;
  const std::size_t h = image.height(), w = image.width();
  if (h < 7 || w < 7) return out;
  const image::u8* p = image.samples().data();
  std::array<std::ptrdiff_t, 16> off;
  for (std::size_t i = 0; i < 16; ++i) off[i] = kCircle[i][0] * static_cast<std::ptrdiff_t>(w) + kCircle[i][1];
  std::vector<std::uint16_t> score = alloc::buffer<std::uint16_t>(h * w);
  std::vector<image::u8> work(6 * w);
  image::u8 *hi = work.data(), *lo = hi + w, *b0 = lo + w, *b1 = b0 + w, *d0 = b1 + w, *d1 = d0 + w;
  for (std::size_t y = 3; y + 3 < h; ++y) {
    if ((y & 15) == 0) base::check_cancel();
    circle_masks(p + y * w, w, off, threshold, hi, lo, b0, b1, d0, d1);
    for (std::size_t x = 0; x + 6 < w; ++x) {
      const auto b = static_cast<std::uint16_t>(b0[x] | (b1[x] << 8));
      const auto d = static_cast<std::uint16_t>(d0[x] | (d1[x] << 8));
      if ((b | d) == 0) continue;
      const std::uint16_t s = std::max(has_arc9(b) ? arc_of(b) : 0, has_arc9(d) ? arc_of(d) : 0);
      if (s >= kMinArc) score[y * w + x + 3] = s;
    }
  }
  for (std::size_t y = 3; y + 3 < h; ++y)
    for (std::size_t x = 3; x + 3 < w; ++x) {
      const std::uint16_t s = score[y * w + x];
      if (s == 0) continue;
      if (nonmax) {
        bool keep = true;
        for (int dy = -1; dy <= 1 && keep; ++dy)
          for (int dx = -1; dx <= 1; ++dx)
            if (score[(y + dy) * w + (x + dx)] > s) {
              keep = false;
              break;
            }
        if (!keep) continue;
      }
      out.push_back({y, x, static_cast<double>(s)});
    }
  return out;
}

}  // namespace virozi_dedor::internal

namespace virozi_dedor::orb {

namespace {

constexpr int kPatch = 15;  // the patch reaches 15 pixels each way
constexpr int kLowestArc = 9;  // the least arc length FAST keeps

struct Test {
  int r1, c1, r2, c2;
};
constexpr std::array<Test, 256> make_pattern() {
  std::array<Test, 256> t{};
  for (int i = 0; i < 256; ++i)
    t[i] = {(5 + 13 * i) % 31 - 15, (3 + 7 * i) % 31 - 15, (11 + 17 * i) % 31 - 15, (7 + 11 * i) % 31 - 15};
  return t;
}
constexpr std::array<Test, 256> kPattern = make_pattern();

std::ptrdiff_t clamp_to(double v, std::size_t n) {
  // v is a small rotated offset added to an in-range position.
  if (v < 0) return 0;
  if (v > static_cast<double>(n - 1)) return static_cast<std::ptrdiff_t>(n - 1);
  return static_cast<std::ptrdiff_t>(v);
}

}  // namespace

std::vector<OrbFeature> OrbDetector::detect_and_compute(const Image<u8>& image) const {
  if (image.format() != PixelFormat::Gray) throw ImageError::unsupported_channels(image.channels());
  const std::vector<features::Corner> found = internal::fast_corners(image, fast_threshold, true);
  // Scores are arc lengths 9 … 16 or 32: a stable sort by score, highest
  // first, is a walk over the scores from 32 down, each in raster order,
  // stopped once n_features are taken.
  std::vector<features::Corner> keys;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n_features, found.size()));
  keys.reserve(want);
  for (int score = 32; score >= kLowestArc && keys.size() < want; --score)
    for (const features::Corner& k : found) {
      if (k.response != score) continue;
      keys.push_back(k);
      if (keys.size() == want) break;
    }
  const std::size_t h = image.height(), w = image.width();
  const u8* p = image.samples().data();
  std::vector<OrbFeature> out;
  for (const features::Corner& k : keys) {
    const std::size_t row = k.row, col = k.col;
    if (row < kPatch || row + kPatch >= h || col < kPatch || col + kPatch >= w) continue;
    double m10 = 0.0, m01 = 0.0;
    for (int dy = -kPatch; dy <= kPatch; ++dy) {
      const u8* line = p + (row + dy) * w + col;
      for (int dx = -kPatch; dx <= kPatch; ++dx) {
        const double v = line[dx];
        m10 += v * dx;
        m01 += v * dy;
      }
    }
    const double angle = std::atan2(m01, m10);
    const double s = std::sin(angle), c = std::cos(angle);
    auto sample = [&](int dy, int dx) {
      const double r = std::round(dy * c + dx * s), q = std::round(dx * c - dy * s);
      const std::ptrdiff_t rr = clamp_to(static_cast<double>(row) + r, h), cc = clamp_to(static_cast<double>(col) + q, w);
      return p[static_cast<std::size_t>(rr) * w + static_cast<std::size_t>(cc)];
    };
    OrbFeature f{};
    for (std::size_t i = 0; i < 256; ++i) {
      const Test& t = kPattern[i];
      if (sample(t.r1, t.c1) < sample(t.r2, t.c2)) f.descriptor[i / 8] |= static_cast<u8>(1u << (i % 8));
    }
    f.row = row;
    f.col = col;
    f.response = k.response;
    f.angle = angle;
    out.push_back(f);
  }
  return out;
}

}  // namespace virozi_dedor::orb
