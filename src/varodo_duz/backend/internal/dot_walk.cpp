#include "varodo_duz/backend/internal/dot_walk.hpp"

#include <algorithm>
#include <cmath>

namespace varodo_duz::backend::dot_walk {

namespace {

using UInt = unsigned __int128;

UInt magnitude(Int v) { return v < 0 ? static_cast<UInt>(-v) : static_cast<UInt>(v); }

// floor((2 k a + d) / (2 d)) for d > 0, k and a below 2^64: the number of
// minor-axis steps after k major-axis steps of a line with major extent d
// and minor extent a. k a fits 128 bits; the half is added via the remainder.
UInt minor_steps(UInt k, UInt a, UInt d) {
  const UInt p = k * a;
  const UInt q = p / d;
  const UInt r = p % d;
  return q + (2 * r >= d ? 1 : 0);
}

// floor(sqrt(n)) for n below 2^128.
UInt isqrt(UInt n) {
  if (n == 0) return 0;
  UInt s = static_cast<UInt>(std::sqrt(static_cast<long double>(n)));
  // Correct the float estimate without squaring past 128 bits: s*s > n is
  // tested as s > n / s.
  while (s > 0 && s > n / s) --s;
  while ((s + 1) <= n / (s + 1)) ++s;
  return s;
}

// The range of steps k in [0, steps] whose major coordinate start + dir * k
// lies in [0, limit).
bool step_range(Int start, int dir, Int limit, Int steps, Int& lo, Int& hi) {
  if (dir > 0) {
    lo = -start;
    hi = limit - 1 - start;
  } else {
    lo = start - (limit - 1);
    hi = start;
  }
  lo = std::max<Int>(lo, 0);
  hi = std::min<Int>(hi, steps);
  return lo <= hi;
}

}  // namespace

void line(Grid& g, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  const UInt dx = magnitude(static_cast<Int>(x1) - x0);
  const UInt dy = magnitude(static_cast<Int>(y1) - y0);
  const int sx = x0 < x1 ? 1 : -1;
  const int sy = y0 < y1 ? 1 : -1;
  Int lo, hi;
  if (dx >= dy) {
    // The walk moves x on every step and y on the steps minor_steps counts.
    if (!step_range(x0, sx, static_cast<Int>(g.width), static_cast<Int>(dx), lo, hi)) return;
    for (Int k = lo; k <= hi; ++k) {
      const Int m = dx == 0 ? 0 : static_cast<Int>(minor_steps(static_cast<UInt>(k), dy, dx));
      g.set(x0 + sx * k, y0 + sy * m);
    }
  } else {
    if (!step_range(y0, sy, static_cast<Int>(g.height), static_cast<Int>(dy), lo, hi)) return;
    for (Int k = lo; k <= hi; ++k) {
      const Int m = static_cast<Int>(minor_steps(static_cast<UInt>(k), dx, dy));
      g.set(x0 + sx * m, y0 + sy * k);
    }
  }
}

void circle(Grid& g, std::int64_t cx, std::int64_t cy, std::int64_t r) {
  if (r < 0) return;
  if (r == 0) {
    g.set(cx, cy);
    return;
  }
  const UInt rr = static_cast<UInt>(r) * static_cast<UInt>(r);
  // The midpoint walk visits (x, y(x)) for x = 0, 1, ... while x <= y(x),
  // where y(x) is the largest y with y (y - 1) <= r^2 - x^2; each visit sets
  // the eight mirrored dots. Every such dot lies in row cy +- x or in column
  // cx +- x, so visiting the grid's rows and columns finds all in-grid ones.
  auto y_of = [&](UInt x, UInt& y) {
    if (x > static_cast<UInt>(r)) return false;
    const UInt m = rr - x * x;
    y = (1 + isqrt(4 * m + 1)) / 2;
    return x <= y;
  };
  UInt y;
  for (std::uint64_t row = 0; row < g.height; ++row) {
    const UInt x = magnitude(static_cast<Int>(row) - cy);
    if (!y_of(x, y)) continue;
    g.set(static_cast<Int>(cx) + static_cast<Int>(y), row);
    g.set(static_cast<Int>(cx) - static_cast<Int>(y), row);
  }
  for (std::uint64_t col = 0; col < g.width; ++col) {
    const UInt x = magnitude(static_cast<Int>(col) - cx);
    if (!y_of(x, y)) continue;
    g.set(col, static_cast<Int>(cy) + static_cast<Int>(y));
    g.set(col, static_cast<Int>(cy) - static_cast<Int>(y));
  }
}

void box_outline(Grid& g, std::int64_t x, std::int64_t y, std::int64_t cols, std::int64_t rows) {
  if (cols <= 0 || rows <= 0) return;
  const Int x_end = static_cast<Int>(x) + cols - 1;
  const Int y_end = static_cast<Int>(y) + rows - 1;
  const Int c_lo = std::max<Int>(x, 0), c_hi = std::min<Int>(x_end, static_cast<Int>(g.width) - 1);
  const Int r_lo = std::max<Int>(y, 0), r_hi = std::min<Int>(y_end, static_cast<Int>(g.height) - 1);
  for (Int c = c_lo; c <= c_hi; ++c) {
    g.set(c, y);
    g.set(c, y_end);
  }
  for (Int r = r_lo; r <= r_hi; ++r) {
    g.set(x, r);
    g.set(x_end, r);
  }
}

}  // namespace varodo_duz::backend::dot_walk
