#pragma once
// Border following on the pixel grid after binarisation (value ≥ threshold is
// foreground). Contours come in the raster order of their start pixels.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "virozi_dedor/image.hpp"

namespace virozi_dedor::contour {

using image::u8;

// A (row, col) position.
using Point = std::pair<std::uint64_t, std::uint64_t>;

struct Contour {
  // (row, col) in tracing order; the start pixel is not repeated at the end.
  std::vector<Point> points;
};

std::vector<Contour> find_contours(const Image<u8>& image, u8 threshold);

// The area of the closed polygon through the points in their order, by the
// shoelace formula; 0 below three points.
double area(std::span<const Point> points) noexcept;
// The length of the closed polygon through the points in their order, the
// closing edge back to the first point included; 0 below two points.
double perimeter(std::span<const Point> points) noexcept;

}  // namespace virozi_dedor::contour
