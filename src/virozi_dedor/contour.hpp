#pragma once
// Border following on the pixel grid after binarisation (value ≥ threshold is
// foreground). Contours come in the raster order of their start pixels.
#include <cstdint>
#include <utility>
#include <vector>

#include "virozi_dedor/image.hpp"

namespace virozi_dedor::contour {

using image::u8;

struct Contour {
  // (row, col) in tracing order; the start pixel is not repeated at the end.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> points;
};

std::vector<Contour> find_contours(const Image<u8>& image, u8 threshold);

}  // namespace virozi_dedor::contour
