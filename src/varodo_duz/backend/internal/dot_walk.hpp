#pragma once
// The dot grid of the terminal renderer and the integer walks that set its
// dots. Each walk sets exactly the in-grid dots of the unbounded walk it
// stands for, visiting only grid rows or columns, so that any 64-bit end
// point costs time in proportion to the grid, not to the distance.
#include <cstdint>
#include <vector>

namespace varodo_duz::backend::dot_walk {

using Int = __int128;

struct Grid {
  Grid(std::uint64_t w, std::uint64_t h) : width(w), height(h), dots(w * h, 0) {}

  void set(Int x, Int y) {
    if (x >= 0 && y >= 0 && x < static_cast<Int>(width) && y < static_cast<Int>(height))
      dots[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)] = 1;
  }

  std::uint64_t width;
  std::uint64_t height;
  // Row-major, 1 = set.
  std::vector<unsigned char> dots;
};

// Bresenham's line over all octants from (x0, y0) to (x1, y1), both ends set.
void line(Grid& g, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1);

// The midpoint circle outline of radius r around (cx, cy); r = 0 sets the
// centre, a negative r nothing.
void circle(Grid& g, std::int64_t cx, std::int64_t cy, std::int64_t r);

// The border dots of the box of `cols` by `rows` dots from (x, y); nothing
// when either count is 0 or less.
void box_outline(Grid& g, std::int64_t x, std::int64_t y, std::int64_t cols, std::int64_t rows);

}  // namespace varodo_duz::backend::dot_walk
