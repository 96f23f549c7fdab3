#pragma once
// The FAST segment test shared by the corner detector and ORB.
#include <vector>

#include "virozi_dedor/features.hpp"

namespace virozi_dedor::internal {

// Gray image assumed. Corners in raster order with their arc length.
std::vector<features::Corner> fast_corners(const Image<image::u8>& image, image::u8 threshold, bool nonmax);

}  // namespace virozi_dedor::internal
