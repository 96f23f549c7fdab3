#pragma once
// Segmentation of 8-bit gray images, all over 4-connectivity (neighbours
// visited up, down, left, right): region growing from seeds, connected
// components labelled in raster order, and marker-based watershed flooding.
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "virozi_dedor/image.hpp"

namespace virozi_dedor::segment {

using image::u32;
using image::u8;

// The watershed label of a pixel where two regions meet.
constexpr u32 kBoundary = std::numeric_limits<u32>::max();

// Mask of 255 where a seed's region grew (|value − seed value| ≤ tolerance).
Image<u8> region_growing(const Image<u8>& image, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& seeds,
                         u8 tolerance);
// Pixels above threshold, labelled 1 … count by their first pixel in raster order.
std::pair<Image<u32>, std::uint64_t> connected_components(const Image<u8>& image, u8 threshold);
// Flooding from the markers, lowest (intensity, row, column) first.
Image<u32> watershed(const Image<u8>& image, const Image<u32>& markers);

}  // namespace virozi_dedor::segment
