// The terminal's bounded walks against the plain step-by-step walks they
// replace: the same dots inside the grid for every small line and circle,
// including end points and centres far outside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "varodo_duz/backend/internal/dot_walk.hpp"

namespace {

namespace dw = varodo_duz::backend::dot_walk;

// Integer error-term walk that includes both end points. It relies on set() ignoring dots outside
// the grid, and it visits every step, so it suits short lines only. From (0,0) to (2,1), dx is 2,
// dy is -1 and err starts at 1: the first step moves both axes, the second only x, giving (0,0),
// (1,1), (2,1).
void plain_line(dw::Grid& g, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  const std::int64_t dx = x1 > x0 ? x1 - x0 : x0 - x1;
  const std::int64_t dy = -(y1 > y0 ? y1 - y0 : y0 - y1);
  const std::int64_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  std::int64_t err = dx + dy;
  while (true) {
    g.set(x0, y0);
    if (x0 == x1 && y0 == y1) break;
    // Taken once before both tests, so that the x step's change to err can't affect the y
    // decision.
    const std::int64_t e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

// Walks one eighth of the circle, from x = 0 until x passes y, and mirrors each point. A negative
// radius draws nothing, and radius 0 sets the centre alone.
void plain_circle(dw::Grid& g, std::int64_t cx, std::int64_t cy, std::int64_t r) {
  if (r < 0) return;
  std::int64_t x = 0, y = r, d = 1 - r;
  while (x <= y) {
    // Swapping the offsets and flipping their signs gives eight points; on the axes and diagonals
    // some coincide, which does no harm.
    for (auto [a, b] : {std::pair{y, x}, std::pair{x, y}}) {
      g.set(cx + a, cy + b);
      g.set(cx - a, cy + b);
      g.set(cx + a, cy - b);
      g.set(cx - a, cy - b);
    }
    // A positive d means the midpoint lies outside the circle, so y steps inwards along with x.
    if (d > 0) {
      d += 2 * (x - y) + 5;
      --y;
    } else {
      d += 2 * x + 3;
    }
    ++x;
  }
}

TEST(DotWalk, LinesMatchThePlainWalkInsideTheGrid) {
  for (std::int64_t x0 = -6; x0 <= 14; x0 += 2)
    for (std::int64_t y0 = -5; y0 <= 13; y0 += 3)
      for (std::int64_t x1 = -9; x1 <= 17; ++x1)
        for (std::int64_t y1 = -9; y1 <= 17; ++y1) {
          dw::Grid fast(8, 7), plain(8, 7);
          dw::line(fast, x0, y0, x1, y1);
          plain_line(plain, x0, y0, x1, y1);
          ASSERT_EQ(fast.dots, plain.dots) << x0 << "," << y0 << " -> " << x1 << "," << y1;
        }
}

TEST(DotWalk, CirclesMatchThePlainWalkInsideTheGrid) {
  // Radius -1 covers the empty case, and the farthest centres give circles that miss the grid
  // altogether.
  for (std::int64_t r = -1; r <= 60; ++r)
    for (std::int64_t cx = -70; cx <= 80; cx += 9)
      for (std::int64_t cy = -70; cy <= 80; cy += 11) {
        dw::Grid fast(12, 10), plain(12, 10);
        dw::circle(fast, cx, cy, r);
        plain_circle(plain, cx, cy, r);
        ASSERT_EQ(fast.dots, plain.dots) << "centre " << cx << "," << cy << " r " << r;
      }
}

TEST(DotWalk, FarEndPointsSetTheGridPartOfTheLine) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  dw::Grid g(6, 4);
  // The x distance is 2^64 - 1, too large for a signed 64-bit value, and no step-by-step walk
  // would finish, so the expected dots are written out by hand.
  dw::line(g, kMin, 2, kMax, 2);  // horizontal through row 2
  std::vector<unsigned char> want(24, 0);
  for (int x = 0; x < 6; ++x) want[2 * 6 + x] = 1;
  EXPECT_EQ(g.dots, want);

  dw::Grid diag(5, 5);
  // Starting at kMin + 1 keeps x and y equal at both ends, hence a slope of exactly 1.
  dw::line(diag, kMin + 1, kMin + 1, kMax, kMax);  // the main diagonal
  std::vector<unsigned char> eye(25, 0);
  for (int i = 0; i < 5; ++i) eye[i * 5 + i] = 1;
  EXPECT_EQ(diag.dots, eye);
}

TEST(DotWalk, HugeCircleAroundTheGridSetsNothingAndFinishes) {
  dw::Grid g(10, 10);
  // A walk along this radius would take an astronomical number of steps, so returning at all is
  // part of the check.
  dw::circle(g, 5, 5, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(g.dots, std::vector<unsigned char>(100, 0));
}

TEST(DotWalk, BoxOutlineIsClippedToTheGrid) {
  dw::Grid g(4, 3);
  // The arguments are left, top, width and height: the right edge is column -1 + 4 - 1 = 2, and
  // the bottom edge is row 10, below the grid.
  dw::box_outline(g, -1, 1, 4, 10);  // left edge outside, bottom edge outside
  // Columns 0..2 of row 1 (the top edge) and column 2 (the right edge) below it.
  const std::vector<unsigned char> want{0, 0, 0, 0,  //
                                        1, 1, 1, 0,  //
                                        0, 0, 1, 0};
  EXPECT_EQ(g.dots, want);
  dw::Grid none(4, 3);
  dw::box_outline(none, 0, 0, 0, 3);
  EXPECT_EQ(none.dots, std::vector<unsigned char>(12, 0));
}

}  // namespace
