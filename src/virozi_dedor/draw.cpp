#include "virozi_dedor/draw.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace virozi_dedor::draw {

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

void check_color(const Image<u8>& image, std::span<const u8> color) {
  if (color.size() != image.channels()) throw ImageError::data_length_mismatch(image.channels(), color.size());
}

struct Canvas {
  Image<u8>& image;
  std::span<const u8> color;
  std::size_t w = image.width(), h = image.height(), c = image.channels();
  u8* px = image.samples_mut().data();

  void paint(i128 x, i128 y) const {
    if (x < 0 || y < 0 || x >= static_cast<i128>(w) || y >= static_cast<i128>(h)) return;
    std::memcpy(px + (static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * c, color.data(), c);
  }
};

// floor((2·minor·u + major) / (2·major)) without overflow: the minor-axis step
// count of the Bresenham walk after u major-axis steps.
std::uint64_t minor_steps(std::uint64_t minor, std::uint64_t major, std::uint64_t u) {
  const u128 prod = static_cast<u128>(minor) * u;
  const u128 q = prod / major, r = prod % major;
  return static_cast<std::uint64_t>(q + (2 * r >= major ? 1 : 0));
}

// The values u in [0, len] with start + s·u inside [0, size): an interval.
bool clip(i128 start, int s, std::uint64_t len, std::uint64_t size, std::uint64_t& lo, std::uint64_t& hi) {
  i128 a, b;  // u range from start + s·u >= 0 and < size
  if (s > 0) a = -start, b = static_cast<i128>(size) - 1 - start;
  else a = start - (static_cast<i128>(size) - 1), b = start;
  a = std::max<i128>(a, 0);
  b = std::min<i128>(b, static_cast<i128>(len));
  if (a > b) return false;
  lo = static_cast<std::uint64_t>(a), hi = static_cast<std::uint64_t>(b);
  return true;
}

// Largest p >= 0 with p·(p − 1) <= n.
std::uint64_t circle_reach(u128 n) {
  // p = floor((1 + sqrt(1 + 4n)) / 2), refined in integers around the float estimate.
  long double est = (1.0L + std::sqrt(1.0L + 4.0L * static_cast<long double>(n))) / 2.0L;
  u128 p = static_cast<u128>(est);
  while (p > 0 && p * (p - 1) > n) --p;
  while ((p + 1) * p <= n) ++p;
  return static_cast<std::uint64_t>(p);
}

}  // namespace

void draw_line(Image<u8>& image, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
               std::span<const u8> color) {
  check_color(image, color);
  const Canvas cv{image, color};
  // In the walk's own axes u (major) and v (minor), both counting steps away
  // from the start: the major coordinate moves on every step, and after u
  // steps the minor one has moved minor_steps(...) times. The longer axis is
  // the major one; on a tie the walk moves diagonally, taken as x-major.
  const std::uint64_t dx = static_cast<std::uint64_t>(x1 > x0 ? i128(x1) - x0 : i128(x0) - x1);
  const std::uint64_t dy = static_cast<std::uint64_t>(y1 > y0 ? i128(y1) - y0 : i128(y0) - y1);
  const int sx = x1 > x0 ? 1 : -1, sy = y1 > y0 ? 1 : -1;
  const bool x_major = dx >= dy;
  const std::uint64_t major = x_major ? dx : dy, minor = x_major ? dy : dx;
  const i128 m0 = x_major ? x0 : y0, n0 = x_major ? y0 : x0;
  const int sm = x_major ? sx : sy, sn = x_major ? sy : sx;
  const std::uint64_t m_size = x_major ? cv.w : cv.h;
  std::uint64_t lo, hi;
  if (!clip(m0, sm, major, m_size, lo, hi)) return;
  for (std::uint64_t u = lo; u <= hi; ++u) {
    const std::uint64_t v = major == 0 ? 0 : minor_steps(minor, major, u);
    const i128 m = m0 + sm * i128(u), n = n0 + sn * i128(v);
    if (x_major) cv.paint(m, n);
    else cv.paint(n, m);
  }
}

void fill_rect(Image<u8>& image, std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h,
               std::span<const u8> color) {
  check_color(image, color);
  const Canvas cv{image, color};
  const std::uint64_t x_end = w > cv.w || x > cv.w - w ? cv.w : x + w;
  const std::uint64_t y_end = h > cv.h || y > cv.h - h ? cv.h : y + h;
  if (y >= y_end || x >= x_end) return;
  for (std::uint64_t r = y; r < y_end; ++r) {
    u8* row = cv.px + (r * cv.w + x) * cv.c;
    for (std::uint64_t col = x; col < x_end; ++col, row += cv.c) std::memcpy(row, color.data(), cv.c);
  }
}

void draw_circle(Image<u8>& image, std::int64_t cx, std::int64_t cy, std::int64_t radius,
                 std::span<const u8> color) {
  check_color(image, color);
  if (radius < 0) return;
  const Canvas cv{image, color};
  if (radius == 0) {
    cv.paint(cx, cy);
    return;
  }
  // At step k of the midpoint walk (py = k) the other coordinate is the
  // largest p with p(p − 1) <= r² − k², and the walk goes on while p >= k.
  // A step can paint only where cy ± k is a row or cx ± k a column of the
  // image, so only those k are visited.
  const u128 r2 = static_cast<u128>(radius) * static_cast<u128>(radius);
  const auto step = [&](std::uint64_t k) {
    if (static_cast<u128>(k) > static_cast<u128>(radius)) return false;
    const std::uint64_t p = circle_reach(r2 - static_cast<u128>(k) * k);
    if (p < k) return false;
    const i128 P = p, K = k;
    cv.paint(cx + P, cy + K), cv.paint(cx - P, cy + K), cv.paint(cx + P, cy - K), cv.paint(cx - P, cy - K);
    cv.paint(cx + K, cy + P), cv.paint(cx - K, cy + P), cv.paint(cx + K, cy - P), cv.paint(cx - K, cy - P);
    return true;
  };
  // k with centre + k or centre − k inside [0, size), for both axes.
  const std::uint64_t reach = static_cast<std::uint64_t>(radius);
  for (const auto& [centre, size] : {std::pair<i128, std::uint64_t>{cy, cv.h}, {cx, cv.w}})
    for (int s : {1, -1}) {
      std::uint64_t lo, hi;
      if (!clip(centre, s, reach, size, lo, hi)) continue;
      for (std::uint64_t k = lo; k <= hi; ++k)
        if (!step(k)) break;
    }
}

void draw_rect(Image<u8>& image, std::int64_t x, std::int64_t y, std::uint64_t w, std::uint64_t h,
               std::span<const u8> color) {
  check_color(image, color);
  if (w == 0 || h == 0) return;
  // Corners beyond the signed range are clamped: the edges there lie outside
  // any image anyway.
  const auto clamp64 = [](i128 v) {
    return static_cast<std::int64_t>(std::clamp<i128>(v, INT64_MIN, INT64_MAX));
  };
  const std::int64_t x1 = clamp64(i128(x) + w - 1), y1 = clamp64(i128(y) + h - 1);
  draw_line(image, x, y, x1, y, color);
  draw_line(image, x, y1, x1, y1, color);
  draw_line(image, x, y, x, y1, color);
  draw_line(image, x1, y, x1, y1, color);
}

}  // namespace virozi_dedor::draw
