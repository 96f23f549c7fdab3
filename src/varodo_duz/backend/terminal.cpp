#include "varodo_duz/backend/terminal.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "varodo_duz/backend/internal/dot_walk.hpp"

namespace varodo_duz::backend {

namespace {

using dot_walk::Int;

// Canvas pixels to dots: truncation toward zero, saturating at the 64-bit
// signed range (the inputs are finite; a product may still overflow to inf).
std::int64_t to_dot(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  if (v >= kTop) return std::numeric_limits<std::int64_t>::max();
  if (v < -kTop) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

bool finite(double v) { return std::isfinite(v); }

class Rasteriser {
 public:
  Rasteriser(dot_walk::Grid& grid, double sx, double sy) : grid_(grid), sx_(sx), sy_(sy) {}

  void element(const Element& e) {
    cancel_.add();
    std::visit([&](const auto& x) { draw(x); }, e.v);
  }

 private:
  void line(double x1, double y1, double x2, double y2) {
    dot_walk::line(grid_, to_dot(x1 * sx_), to_dot(y1 * sy_), to_dot(x2 * sx_), to_dot(y2 * sy_));
  }

  void draw(const element::Line& l) {
    if (!finite(l.x1) || !finite(l.y1) || !finite(l.x2) || !finite(l.y2)) return;
    line(l.x1, l.y1, l.x2, l.y2);
  }

  void draw(const element::Polyline& p) {
    const std::pair<double, double>* prev = nullptr;
    for (const auto& pt : p.points) {
      cancel_.add();
      if (!finite(pt.first) || !finite(pt.second)) continue;
      if (prev) line(prev->first, prev->second, pt.first, pt.second);
      prev = &pt;
    }
  }

  void draw(const element::Circle& c) {
    if (!finite(c.cx) || !finite(c.cy) || !finite(c.r)) return;
    // The horizontal factor serves both directions.
    dot_walk::circle(grid_, to_dot(c.cx * sx_), to_dot(c.cy * sy_), to_dot(c.r * sx_));
  }

  // A stroked rectangle is the outline of its dot box. Fill-only rectangles
  // (backgrounds, heat-map cells) are not drawn: solid boxes would cover
  // every plot, since a figure starts with its canvas background.
  void draw(const element::Rect& r) {
    if (!r.stroke) return;
    if (!finite(r.x) || !finite(r.y) || !finite(r.width) || !finite(r.height)) return;
    // A negative extent spans the same box from the other corner.
    const double x = r.width < 0 ? r.x + r.width : r.x;
    const double y = r.height < 0 ? r.y + r.height : r.y;
    dot_walk::box_outline(grid_, to_dot(x * sx_), to_dot(y * sy_), to_dot(std::fabs(r.width) * sx_),
                          to_dot(std::fabs(r.height) * sy_));
  }

  void draw(const element::Text&) {}

  void draw(const element::Group& g) {
    for (const Element& c : g.children) element(c);
  }

  dot_walk::Grid& grid_;
  double sx_;
  double sy_;
  // Counts elements and points drawn: a drawing can hold millions.
  base::CancelCounter cancel_;
};

// U+2800 + pattern in UTF-8: 0xE2, then 0xA0 (the 0x20 of U+2800's middle six
// bits over the continuation marker) plus the pattern's top two bits, then
// 0x80 plus its low six bits.
void append_cell(std::string& out, unsigned pattern) {
  out += static_cast<char>(0xE2);
  out += static_cast<char>(0xA0 + (pattern >> 6));
  out += static_cast<char>(0x80 + (pattern & 0x3F));
}

}  // namespace

std::string TerminalBackend::render(std::span<const Element> elements, double width, double height) const {
  // The grid and the text must be addressable: dots 8 per cell, text at most
  // 3 bytes per cell plus a line feed per row.
  const std::uint64_t cells = base::bytes_for(width_, height_);
  const std::uint64_t bytes = base::bytes_plus(base::bytes_for(cells, 8 + 3), height_);
  base::require_memory(width_ > (std::uint64_t{1} << 40) || height_ > (std::uint64_t{1} << 40) ? UINT64_MAX : bytes,
                       "a terminal drawing of " + std::to_string(width_) + " x " + std::to_string(height_) +
                           " cells");
  dot_walk::Grid grid(2 * width_, 4 * height_);
  const double sx = static_cast<double>(grid.width) / width;
  const double sy = static_cast<double>(grid.height) / height;
  // A canvas of zero or non-finite size has no finite scale: nothing maps.
  if (std::isfinite(sx) && std::isfinite(sy)) {
    Rasteriser r(grid, sx, sy);
    for (const Element& e : elements) r.element(e);
  }
  std::string out;
  out.reserve(height_ * (width_ * 3 + 1));
  const std::uint64_t W = grid.width;
  const unsigned char* d = grid.dots.data();
  for (std::uint64_t row = 0; row < height_; ++row) {
    const unsigned char* r0 = d + (4 * row) * W;
    const unsigned char* r1 = r0 + W;
    const unsigned char* r2 = r1 + W;
    const unsigned char* r3 = r2 + W;
    for (std::uint64_t c = 0; c < width_; ++c) {
      const std::uint64_t a = 2 * c, b = a + 1;
      const unsigned pattern = r0[a] | r1[a] << 1 | r2[a] << 2 | r0[b] << 3 | r1[b] << 4 | r2[b] << 5 |
                               r3[a] << 6 | r3[b] << 7;
      append_cell(out, pattern);
    }
    out += '\n';
  }
  return out;
}

}  // namespace varodo_duz::backend
