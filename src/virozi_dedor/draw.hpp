#pragma once
// Painting into an 8-bit image in place. Shapes may lie partly or wholly
// outside; only the part inside the image is visited, so the cost depends on
// the image, not on how far the shape reaches. A colour must hold one value
// per channel (DataLengthMismatch otherwise, before anything is painted).
#include <cstdint>
#include <span>

#include "virozi_dedor/image.hpp"

namespace virozi_dedor::draw {

using image::u8;

// The pixels of the all-octant Bresenham walk from (x0, y0) to (x1, y1), both
// ends included.
void draw_line(Image<u8>& image, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
               std::span<const u8> color);
// Rows y..y+h-1, columns x..x+w-1, cut at the image's edges.
void fill_rect(Image<u8>& image, std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h,
               std::span<const u8> color);
// The outline of the midpoint circle; radius 0 paints the centre, a negative
// radius nothing.
void draw_circle(Image<u8>& image, std::int64_t cx, std::int64_t cy, std::int64_t radius, std::span<const u8> color);
// The four edges of the w × h rectangle at (x, y); nothing when w or h is 0.
void draw_rect(Image<u8>& image, std::int64_t x, std::int64_t y, std::uint64_t w, std::uint64_t h,
               std::span<const u8> color);

}  // namespace virozi_dedor::draw
