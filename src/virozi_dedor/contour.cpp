/*
 * Traces outlines of foreground regions in a Gray image and measures the resulting point lists.
 * find_contours thresholds the samples into a mask, scans it in raster order and walks from each
 * unvisited border pixel through neighbouring foreground until it returns to its start. area and
 * perimeter then treat such a list as a closed polygon.
 */
#include "virozi_dedor/contour.hpp"

#include <array>
#include <cmath>

#include "base/cancel.hpp"

namespace virozi_dedor::contour {

namespace {

// Directions 0 … 7 clockwise from north-west, as (row step, column step).
constexpr std::array<std::array<int, 2>, 8> kStep{{{-1, -1}, {-1, 0}, {-1, 1}, {0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}}};
constexpr int kWest = 7;

}  // namespace

std::vector<Contour> find_contours(const Image<u8>& image, u8 threshold) {
  if (image.format() != PixelFormat::Gray) throw ImageError::unsupported_channels(image.channels());
  const std::size_t h = image.height(), w = image.width();
  const u8* p = image.samples().data();
  std::vector<u8> fg(h * w), visited(h * w, 0);
  for (std::size_t i = 0; i < h * w; ++i) fg[i] = p[i] >= threshold;
  // A trace stops at 2·W·H points, so a pixel walked out and back stays bounded.
  const std::size_t limit = 2 * h * w;
  // Edge pixels count as border, and returning early for them keeps the four neighbour indices
  // below in range.
  auto border = [&](std::size_t y, std::size_t x) {
    if (y == 0 || x == 0 || y + 1 == h || x + 1 == w) return true;
    const std::size_t i = y * w + x;
    return !fg[i - w] || !fg[i + w] || !fg[i - 1] || !fg[i + 1];
  };
  std::vector<Contour> out;
  base::CancelCounter cancel;
  for (std::size_t sy = 0; sy < h; ++sy)
    for (std::size_t sx = 0; sx < w; ++sx) {
      if (sx == 0) cancel.add(w);
      const std::size_t s = sy * w + sx;
      // visited only stops new traces from starting; a walk may cross visited pixels again.
      if (!fg[s] || visited[s] || !border(sy, sx)) continue;
      Contour c;
      std::size_t y = sy, x = sx;
      int d = kWest;
      while (true) {
        cancel.add(8);
        visited[y * w + x] = 1;
        c.points.emplace_back(y, x);
        if (c.points.size() >= limit) break;
        int found = -1;
        // d points back to the pixel just left, so the clockwise search tries it last, at k = 8.
        // After a step east (3), d is 7 and the search begins at 0, north-west.
        for (int k = 1; k <= 8; ++k) {
          const int dir = (d + k) % 8;
          const std::ptrdiff_t ny = static_cast<std::ptrdiff_t>(y) + kStep[dir][0];
          const std::ptrdiff_t nx = static_cast<std::ptrdiff_t>(x) + kStep[dir][1];
          if (ny < 0 || nx < 0 || ny >= static_cast<std::ptrdiff_t>(h) || nx >= static_cast<std::ptrdiff_t>(w)) continue;
          if (fg[static_cast<std::size_t>(ny) * w + static_cast<std::size_t>(nx)]) {
            found = dir;
            break;
          }
        }
        // An isolated pixel gives a contour of one point.
        if (found < 0) break;
        const std::size_t ny = y + kStep[found][0], nx = x + kStep[found][1];
        if (ny == sy && nx == sx) break;
        y = ny;
        x = nx;
        d = (found + 4) % 8;
      }
      out.push_back(std::move(c));
    }
  return out;
}

double area(std::span<const Point> points) noexcept {
  const std::size_t n = points.size();
  if (n < 3) return 0.0;
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [a_row, a_col] = points[i];
    const auto [b_row, b_col] = points[i + 1 == n ? 0 : i + 1];
    // Points are pixel positions, so the 2 × 2 block (0,0), (0,1), (1,1), (1,0) sums to 2 and has
    // area 1, not 4.
    s += static_cast<double>(a_col) * static_cast<double>(b_row) - static_cast<double>(a_row) * static_cast<double>(b_col);
  }
  return std::fabs(s) / 2.0;
}

double perimeter(std::span<const Point> points) noexcept {
  const std::size_t n = points.size();
  if (n < 2) return 0.0;
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [a_row, a_col] = points[i];
    const auto [b_row, b_col] = points[i + 1 == n ? 0 : i + 1];
    // Converted before subtracting, since the unsigned coordinates would wrap.
    const double dc = static_cast<double>(b_col) - static_cast<double>(a_col);
    const double dr = static_cast<double>(b_row) - static_cast<double>(a_row);
    s += std::sqrt(dc * dc + dr * dr);
  }
  return s;
}

}  // namespace virozi_dedor::contour
