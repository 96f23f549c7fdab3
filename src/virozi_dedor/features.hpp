#pragma once
// Corner detectors on single-channel images: Harris on single precision and
// the FAST segment test on 8 bits. Corners come in raster order.
#include <cstdint>
#include <vector>

#include "virozi_dedor/image.hpp"

namespace virozi_dedor::features {

using image::f32;
using image::u8;

struct Corner {
  std::uint64_t row, col;
  double response;
};

// Sobel gradients and window sums over replicated borders; a pixel whose
// response exceeds threshold and no 8-neighbour's is reported. The window is
// 2·(block_size ÷ 2) + 1 pixels wide.
std::vector<Corner> harris_corners(const Image<f32>& image, std::uint64_t block_size, f32 k, f32 threshold);
// Arc length (9 … 15, or 32 when the whole circle passes) of the 16-pixel
// circle of radius 3; with nonmax, kept when no 8-neighbour scores higher.
std::vector<Corner> fast_features(const Image<u8>& image, u8 threshold, bool nonmax);

}  // namespace virozi_dedor::features
