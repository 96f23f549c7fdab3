/*
 * Rasterises drawing elements into an RGBA buffer. Rendering fills a framebuffer with the
 * background, walks the elements in list order through a painter, and moves the finished bytes
 * out. The painter reduces shapes to horizontal spans or single pixels, which are clipped and then
 * blended by the framebuffer, so later elements cover earlier ones. Large or distant geometry is
 * cut down before it is walked or converted to integers, and a shared counter records the work so
 * that long drawings can be cancelled.
 */
#include "varodo_duz/backend/bitmap.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "base/cancel.hpp"
#include "base/memory.hpp"

namespace varodo_duz::backend {

namespace {

using i64 = std::int64_t;

// The glyphs of ' ' ( ) + , - . : = 0-9 A-Z: seven rows of five bits, bit 4
// the leftmost column.
struct Glyph {
  char ch;
  std::array<std::uint8_t, 7> rows;
};
constexpr Glyph kFont[] = {
    {' ', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}},
    {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}}, {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}},
    {',', {0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x08}}, {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}}, {':', {0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00}},
    {'=', {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00}}, {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'2', {0x0E, 0x11, 0x01, 0x06, 0x08, 0x10, 0x1F}},
    {'3', {0x0E, 0x11, 0x01, 0x06, 0x01, 0x11, 0x0E}}, {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}}, {'6', {0x0E, 0x10, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}}, {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x01, 0x0E}}, {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}}, {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}}, {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}}, {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0E}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}}, {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}}, {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}}, {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}}, {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}}, {'S', {0x0E, 0x11, 0x10, 0x0E, 0x01, 0x11, 0x0E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}}, {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x1B, 0x11}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}}, {'Y', {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
};

// Lower-case ASCII letters share the upper-case shapes. A null result makes the text loop leave an
// empty cell, which looks the same as a space.
const Glyph* glyph_of(std::uint32_t ch) {
  if (ch >= 'a' && ch <= 'z') ch -= 'a' - 'A';
  for (const Glyph& g : kFont)
    if (static_cast<std::uint32_t>(static_cast<unsigned char>(g.ch)) == ch) return &g;
  return nullptr;
}

// Rounded half away from zero, saturated to the 64-bit range (NaN gives 0).
i64 near(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The limit lies just below 2^63, about 9.223e18, because casting a double outside the integer
  // range is undefined.
  if (r >= 9.2e18) return std::numeric_limits<i64>::max();
  if (r <= -9.2e18) return std::numeric_limits<i64>::min();
  return static_cast<i64>(r);
}

bool finite(std::initializer_list<double> vs) {
  return std::all_of(vs.begin(), vs.end(), [](double v) { return std::isfinite(v); });
}

// A line reaching further than this beyond the canvas (in canvas sizes plus
// a fixed slack) is clipped before it is walked, so its cost follows the
// canvas, not its coordinates; nearer lines are walked whole.
constexpr double kWalkSizes = 4.0;
constexpr double kWalkSlack = 1024.0;
// Centres further off than this cannot reach the canvas with a radius the
// midpoint walk accepts.
constexpr double kFarCentre = 1099511627776.0;  // 2^40

// Draws elements into a framebuffer it refers to but does not own, so the buffer must outlive it.
// Pixel writes go through put, and the canvas size is held in signed integers so that negative
// coordinates compare correctly.
class Painter {
 public:
  explicit Painter(Framebuffer& fb) : fb_(fb), w_(static_cast<i64>(fb.width)), h_(static_cast<i64>(fb.height)) {}

  // The sign tests must come before the casts: -1 converted to unsigned would become a huge
  // coordinate.
  void put(i64 x, i64 y, Color c) {
    if (x >= 0 && y >= 0 && x < w_ && y < h_) fb_.set_pixel(static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y), c);
  }
  // Columns [x0, x1) of row y, clipped.
  void span(i64 x0, i64 x1, i64 y, Color c) {
    // Counts a step even when the row is off the canvas, so a long run of clipped rows still
    // reaches the cancellation check.
    cancel_.add();
    if (y < 0 || y >= h_) return;
    x0 = std::max<i64>(x0, 0);
    x1 = std::min<i64>(x1, w_);
    if (x1 > x0) cancel_.add(static_cast<std::uint64_t>(x1 - x0));
    for (i64 x = x0; x < x1; ++x) put(x, y, c);
  }

  // Bresenham walk between the rounded end points, both included. Widths up to 1 set one pixel per
  // step; wider lines stamp a filled disc of half the width at each step, which also rounds the
  // ends.
  void line(Color c, double x0, double y0, double x1, double y1, double width) {
    if (!finite({x0, y0, x1, y1}) || std::isnan(width)) return;
    const bool wide = width > 1;
    // A stamp larger than the canvas covers all of it from any pixel on it.
    const double h = wide ? std::min(std::max(width / 2, 0.5), double(w_ + h_ + 2)) : 0.0;
    // For a thin line on a 640 x 480 canvas this is 0 + 4 * 1120 + 1024 = 5504 pixels beyond each
    // side. The half width is included so that a line whose centre is off the canvas can still
    // show its edge.
    const double reach = std::ceil(h) + kWalkSizes * double(w_ + h_) + kWalkSlack;
    if (!clip(x0, y0, x1, y1, -reach, -reach, double(w_) + reach, double(h_) + reach)) return;
    i64 ax = near(x0), ay = near(y0);
    const i64 bx = near(x1), by = near(y1);
    // dy is kept negative, so err balances both axes in one sum. From (0,0) to (3,1), dx = 3, dy =
    // -1 and err starts at 2; the walk sets (0,0), (1,0), (2,1) and (3,1).
    const i64 dx = std::abs(bx - ax), dy = -std::abs(by - ay);
    const i64 sx = ax < bx ? 1 : -1, sy = ay < by ? 1 : -1;
    i64 err = dx + dy;
    for (;;) {
      cancel_.add();
      if (wide)
        stamp(ax, ay, h, c);
      else
        put(ax, ay, c);
      if (ax == bx && ay == by) break;
      // Taken once before either update: both tests below must see the same error, and when both
      // pass the step is diagonal.
      const i64 e2 = 2 * err;
      if (e2 >= dy) {
        err += dy;
        ax += sx;
      }
      if (e2 <= dx) {
        err += dx;
        ay += sy;
      }
    }
  }

  void rect(const element::Rect& r) {
    if (!finite({r.x, r.y, r.width, r.height})) return;
    if (r.fill) {
      // Edges are rounded and the far one is excluded: x = 2.4 with width 3.2 fills columns 2 to
      // 5. Two rectangles sharing an edge therefore neither overlap nor leave a gap. Clamping to
      // the canvas first bounds the loops, and a negative width or height fills nothing.
      const i64 x0 = near(std::max(r.x, 0.0)), x1 = near(std::min(r.x + r.width, double(w_)));
      const i64 y0 = near(std::max(r.y, 0.0)), y1 = near(std::min(r.y + r.height, double(h_)));
      for (i64 y = y0; y < y1; ++y) span(x0, x1, y, *r.fill);
    }
    // Drawn over the fill as four lines centred on the edges. With whole coordinates the right and
    // bottom lines lie one pixel past the last filled column and row.
    if (r.stroke) {
      const double x = r.x, y = r.y, w = r.width, h = r.height;
      line(r.stroke->color, x, y, x + w, y, r.stroke->width);
      line(r.stroke->color, x + w, y, x + w, y + h, r.stroke->width);
      line(r.stroke->color, x + w, y + h, x, y + h, r.stroke->width);
      line(r.stroke->color, x, y + h, x, y, r.stroke->width);
    }
  }

  void circle(const element::Circle& c) {
    if (!finite({c.cx, c.cy, c.r})) return;
    if (std::fabs(c.cx) > kFarCentre || std::fabs(c.cy) > kFarCentre) return;
    const i64 cx = near(c.cx), cy = near(c.cy);
    // The fill goes first so the ring stays on top. The disc uses the rounded radius, while the
    // ring keeps the fractional one.
    if (c.fill) disc(cx, cy, near(c.r), *c.fill);
    if (c.stroke && std::isfinite(c.stroke->width)) ring(cx, cy, c.r, c.stroke->width / 2, c.stroke->color);
  }

  void text(const element::Text& t) {
    const double size = t.style.font_size;
    if (!finite({t.x, t.y, size})) return;
    // Whole canvas pixels per font dot, at least 1: font size 10 gives 1, size 14 gives 2.
    const i64 scale = near(std::max(size / 7, 1.0));
    // Five glyph columns plus one empty column between characters.
    const double advance = 6.0 * double(scale);
    std::size_t count = 0;
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx). Three
    // characters at font size 14 are 36 pixels wide, so a middle anchor shifts them left by 18.
    for (unsigned char b : t.text) count += (b & 0xC0) != 0x80;
    double left_f = t.x;
    if (t.anchor == TextAnchor::Middle) left_f -= double(count) * advance / 2;
    if (t.anchor == TextAnchor::End) left_f -= double(count) * advance;
    // Positions as doubles: far off-canvas blocks clip away without overflow.
    double left = double(near(left_f));
    // Half of the seven glyph rows lie above t.y: at y = 100 and scale 2 the text fills rows 93 to
    // 106.
    const double top = double(near(t.y - 3.5 * double(scale)));
    const double s = double(scale);
    for (std::size_t i = 0; i < t.text.size();) {
      if (left >= double(w_)) break;  // advances only move right
      std::uint32_t ch = static_cast<unsigned char>(t.text[i]);
      std::size_t len = 1;
      // A multi-byte sequence is consumed as one character, which in well-formed text matches the
      // count used for anchoring.
      if (ch >= 0x80) {
        while (i + len < t.text.size() && (static_cast<unsigned char>(t.text[i + len]) & 0xC0) == 0x80) ++len;
        ch = 0xFFFFFFFFu;  // no glyph outside ASCII
      }
      i += len;
      if (const Glyph* g = glyph_of(ch))
        for (int k = 0; k < 7; ++k)
          for (int b = 0; b < 5; ++b)
            if (g->rows[k] & (0x10 >> b)) block(left + b * s, top + k * s, s, t.style.color);
      left += advance;
    }
  }

  // The fill closes the outline from the last point back to the first, but the stroke joins only
  // consecutive points; a closed outline needs its first point repeated.
  void polyline(const element::Polyline& p) {
    if (p.fill && p.points.size() >= 3) polygon(p.points, *p.fill);
    for (std::size_t i = 1; i < p.points.size(); ++i)
      line(p.stroke.color, p.points[i - 1].first, p.points[i - 1].second, p.points[i].first, p.points[i].second,
           p.stroke.width);
  }

  // Dispatches on the element's kind. Groups recurse, drawing their children in order at the
  // group's own place in the list.
  void draw(const Element& e) {
    if (auto* l = e.as<element::Line>()) line(l->stroke.color, l->x1, l->y1, l->x2, l->y2, l->stroke.width);
    else if (auto* r = e.as<element::Rect>()) rect(*r);
    else if (auto* c = e.as<element::Circle>()) circle(*c);
    else if (auto* t = e.as<element::Text>()) text(*t);
    else if (auto* p = e.as<element::Polyline>()) polyline(*p);
    else if (auto* g = e.as<element::Group>())
      for (const Element& child : g->children) draw(child);
  }

 private:
  // The part of the segment inside the box, or false. An end moved onto a
  // side takes that side's coordinate exactly, so a far horizontal or
  // vertical line keeps its row or column.
  static bool clip(double& x0, double& y0, double& x1, double& y1, double lx, double ly, double hx, double hy) {
    auto inside = [&](double x, double y) { return x >= lx && x <= hx && y >= ly && y <= hy; };
    // Segments already inside keep their exact coordinates, free of any rounding from the
    // interpolation.
    if (inside(x0, y0) && inside(x1, y1)) return true;
    using ld = long double;
    const ld dx = ld(x1) - x0, dy = ld(y1) - y0;
    ld t0 = 0, t1 = 1;
    int side0 = -1, side1 = -1;  // 0 left, 1 right, 2 top, 3 bottom
    // Liang-Barsky clipping: p is the rate of approach to each side and q the distance to it. A
    // negative p means the segment enters across that side, a positive one that it leaves. For x
    // from -10 to 30 in a box from 0 to 10, the entry is t0 = -10 / -40 = 0.25 and the exit t1 =
    // 20 / 40 = 0.5.
    const ld p[4] = {-dx, dx, -dy, dy};
    const ld q[4] = {ld(x0) - lx, ld(hx) - x0, ld(y0) - ly, ld(hy) - y0};
    for (int i = 0; i < 4; ++i) {
      // Parallel to this side: either wholly outside it, or not limited by it. This also keeps the
      // division below away from zero.
      if (p[i] == 0) {
        if (q[i] < 0) return false;
        continue;
      }
      const ld t = q[i] / p[i];
      if (p[i] < 0) {
        if (t > t0) t0 = t, side0 = i;
      } else if (t < t1) {
        t1 = t, side1 = i;
      }
      // The segment would leave before it enters, so it misses the box.
      if (t0 > t1) return false;
    }
    auto at = [&](int side, double& x, double& y) {
      const double sides[4] = {lx, hx, ly, hy};
      if (side < 0) return;
      if (side < 2) {
        x = sides[side];
        y = double(ld(y0) + (ld(x) - x0) * dy / dx);
      } else {
        y = sides[side];
        x = double(ld(x0) + (ld(y) - y0) * dx / dy);
      }
    };
    // Both new ends are computed into copies, because the lambda interpolates from the original
    // end points through its references.
    double nx0 = x0, ny0 = y0, nx1 = x1, ny1 = y1;
    at(side0, nx0, ny0);
    at(side1, nx1, ny1);
    x0 = nx0, y0 = ny0, x1 = nx1, y1 = ny1;
    return true;
  }

  // Fills the disc of radius h around one pixel, starting its loops at the canvas edge. Offsets
  // are compared with the unrounded h: for a width of 3, h is 1.5, so the limit is 2.25, which
  // admits (1,1) but not (2,0) and gives a 3 x 3 block.
  void stamp(i64 x, i64 y, double h, Color c) {
    const i64 r = static_cast<i64>(std::ceil(h));
    if (x + r < 0 || y + r < 0 || x - r >= w_ || y - r >= h_) return;
    for (i64 i = std::max(-r, -y); i <= r && y + i < h_; ++i) {
      cancel_.add(static_cast<std::uint64_t>(2 * r + 1));
      for (i64 j = std::max(-r, -x); j <= r && x + j < w_; ++j)
        if (double(i * i + j * j) <= h * h) put(x + j, y + i, c);
    }
  }

  // Fills a disc row by row. Radius 0 is a single pixel, and a negative radius draws nothing.
  void disc(i64 cx, i64 cy, i64 r, Color c) {
    if (r < 0) return;
    if (r == 0) return put(cx, cy, c);
    // Beyond the canvas size the midpoint walk would mostly visit rows off
    // the canvas: fill the rows on it from the disc's equation instead.
    if (r > 4 * (w_ + h_) + 16) {
      // Solves the circle equation for each canvas row. The ends are clamped to just outside the
      // canvas before rounding, so huge radii stay within integer range.
      const double rr = double(r) * double(r);
      for (i64 y = 0; y < h_; ++y) {
        const double dy = double(y) - double(cy);
        if (dy * dy > rr) continue;
        const double half = std::floor(std::sqrt(rr - dy * dy));
        span(near(std::max(double(cx) - half, -1.0)), near(std::min(double(cx) + half + 1, double(w_) + 1)), y, c);
      }
      return;
    }
    // Midpoint walk over one eighth of the circle, mirrored into four spans per step. With radius
    // 2, rows -2 and 2 become 3 pixels wide and rows -1 to 1 become 5 wide.
    i64 x = 0, y = r, d = 1 - r;
    while (y >= x) {
      span(cx - x, cx + x + 1, cy + y, c);
      span(cx - x, cx + x + 1, cy - y, c);
      span(cx - y, cx + y + 1, cy + x, c);
      span(cx - y, cx + y + 1, cy - x, c);
      // The sign of d tells whether the next midpoint lies outside the circle, in which case y
      // moves one row inward.
      if (d >= 0) {
        d += 2 * (x - y) + 5;
        --y;
      } else {
        d += 2 * x + 3;
      }
      ++x;
    }
  }

  // Sets the pixels whose distance from the centre lies between r - h and r + h, where h is half
  // the stroke width. Squares are compared, so no root is needed: r = 10 and h = 1 accept 81 to
  // 121, so offset (10,4) with 116 is drawn and (8,3) with 73 is not.
  void ring(i64 cx, i64 cy, double r, double h, Color c) {
    const double outer = r + h;
    if (!(outer >= 0)) return;
    // A stroke reaching past the centre has no hole; without the clamp, squaring a negative inner
    // radius would create one.
    const double inner = std::max(r - h, 0.0);
    const double lo = inner * inner, hi = outer * outer;
    const double reach = std::ceil(outer);
    // Offsets restricted to the canvas; the rest would be skipped anyway.
    const double y0 = std::max(double(cy) - reach, 0.0), y1 = std::min(double(cy) + reach, double(h_ - 1));
    const double x0 = std::max(double(cx) - reach, 0.0), x1 = std::min(double(cx) + reach, double(w_ - 1));
    for (double y = y0; y <= y1; ++y) {
      cancel_.add(x1 >= x0 ? static_cast<std::uint64_t>(x1 - x0) + 1 : 1);
      for (double x = x0; x <= x1; ++x) {
        const double i = y - double(cy), j = x - double(cx);
        const double s = i * i + j * j;
        if (lo <= s && s <= hi) put(i64(x), i64(y), c);
      }
    }
  }

  // Paints one font dot as a square of side s. Clipping is done in doubles before the casts, which
  // keeps the converted values within the canvas.
  void block(double x, double y, double s, Color c) {
    const double x0 = std::max(x, 0.0), y0 = std::max(y, 0.0);
    const double x1 = std::min(x + s, double(w_)), y1 = std::min(y + s, double(h_));
    // Wholly off the canvas across, or not a number: nothing to draw, and the
    // columns need not (and could not always) be converted.
    if (!(x0 < x1)) return;
    for (double yy = y0; yy < y1; ++yy) span(i64(x0), i64(x1), i64(yy), c);
  }

  // Even-odd scanline fill: each canvas row is sampled at its pixel centres, its edge crossings
  // are sorted, and the gaps between successive pairs are filled. For the triangle (0,0), (4,0),
  // (0,4), row 0 is sampled at y = 0.5, crosses at 0 and 3.5, and fills columns 0 to 2.
  void polygon(const std::vector<std::pair<double, double>>& pts, Color c) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto& p : pts) {
      lo = std::fmin(lo, p.second);
      hi = std::fmax(hi, p.second);
    }
    // No point had a usable y, so there are no rows to scan.
    if (!(lo <= hi)) return;
    const double r0 = std::max(std::floor(lo), 0.0), r1 = std::min(std::ceil(hi), double(h_));
    std::vector<double> xs;
    xs.reserve(16);
    const std::size_t n = pts.size();
    for (double r = r0; r < r1; ++r) {
      cancel_.add(n);
      const double yc = r + 0.5;
      xs.clear();
      for (std::size_t i = 0; i < n; ++i) {
        const auto& [xa, ya] = pts[i];
        const auto& [xb, yb] = pts[(i + 1) % n];
        // One end of the edge is inclusive and the other exclusive, so a vertex exactly on the
        // sample line is not counted twice where the outline passes through it. Horizontal edges
        // never qualify, which keeps the divisor from being zero.
        if ((ya <= yc && yb > yc) || (ya > yc && yb <= yc)) xs.push_back(xa + (xb - xa) * (yc - ya) / (yb - ya));
      }
      // NaN crossings sort last, so they stay the right end of a pair.
      std::sort(xs.begin(), xs.end(), [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
      for (std::size_t k = 0; k + 1 < xs.size(); k += 2) {
        // A NaN left end moves to the right border and yields an empty span, while a NaN right end
        // extends the span to that border.
        const double left = std::isnan(xs[k]) ? double(w_) : std::max(xs[k], 0.0);
        const double right = std::isnan(xs[k + 1]) ? double(w_) : std::min(xs[k + 1], double(w_));
        if (left < right) span(i64(std::trunc(left)), i64(std::trunc(right)), i64(r), c);
      }
    }
  }

  Framebuffer& fb_;
  i64 w_, h_;
  // Counts pixels and steps drawn: one element may cover the whole canvas.
  base::CancelCounter cancel_;
};

}  // namespace

namespace {

// Runs inside the initialiser of data, so the memory check comes before the allocation.
std::size_t framebuffer_bytes(std::uint64_t w, std::uint64_t h) {
  const std::uint64_t bytes = base::bytes_for(base::bytes_for(w, h), 4);
  base::require_memory(bytes, "a bitmap of " + std::to_string(w) + " x " + std::to_string(h) + " pixels");
  return static_cast<std::size_t>(bytes);
}

}  // namespace

Framebuffer::Framebuffer(std::uint64_t w, std::uint64_t h, Color background)
    : data(framebuffer_bytes(w, h)), width(w), height(h) {
  const std::size_t row = static_cast<std::size_t>(w) * 4;
  base::CancelCounter cancel;
  for (std::size_t at = 0; at < data.size(); at += row) {
    cancel.add(row);
    for (std::size_t i = at; i < at + row; i += 4) {
      data[i] = background.r;
      data[i + 1] = background.g;
      data[i + 2] = background.b;
      data[i + 3] = background.a;
    }
  }
}

// Blends with straight alpha. Opaque colours overwrite the pixel and fully transparent ones leave
// it untouched, so only partial alpha needs the arithmetic.
void Framebuffer::set_pixel(std::uint64_t x, std::uint64_t y, Color c) {
  if (x >= width || y >= height || c.a == 0) return;
  std::uint8_t* p = data.data() + 4 * (y * width + x);
  if (c.a == 255) {
    p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
    return;
  }
  const std::uint32_t a = c.a;
  // The destination's remaining weight, scaled by 255. Red with alpha 128 over opaque white gives
  // k = 127 * 255 = 32385 and out_a = 255; green becomes 32385 / 255 = 127, so the pixel is (255,
  // 127, 127, 255). Dividing by out_a keeps the stored colour unmultiplied by alpha.
  const std::uint32_t k = (255 - a) * p[3];
  const std::uint32_t out_a = a + k / 255;
  if (out_a == 0) return;
  const std::uint8_t src[3] = {c.r, c.g, c.b};
  for (int ch = 0; ch < 3; ++ch)
    p[ch] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (src[ch] * a + p[ch] * k / 255) / out_a));
  p[3] = static_cast<std::uint8_t>(std::min<std::uint32_t>(out_a, 255));
}

std::vector<std::uint8_t> BitmapBackend::render_rgba(std::span<const Element> elements, std::uint32_t width,
                                                     std::uint32_t height) const {
  Framebuffer fb(width, height, background);
  Painter painter(fb);
  for (const Element& e : elements) painter.draw(e);
  // Moves the pixels out instead of copying them. The painter still refers to the buffer but draws
  // nothing after this point.
  return std::move(fb.data);
}

}  // namespace varodo_duz::backend
