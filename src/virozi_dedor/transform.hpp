#pragma once
// Moving whole pixels: flips, quarter-turn rotations, nearest-neighbour
// resizing, cropping and padding. Every channel of a pixel travels together.
#include <cstddef>

#include "virozi_dedor/image.hpp"

namespace virozi_dedor::transform {

using image::u8;

Image<u8> flip_horizontal(const Image<u8>& image);
Image<u8> flip_vertical(const Image<u8>& image);
Image<u8> rotate90(const Image<u8>& image);  // clockwise
Image<u8> rotate180(const Image<u8>& image);
Image<u8> rotate270(const Image<u8>& image);  // counter-clockwise
// Output pixel (r, c) is input pixel (r·H ÷ new_height, c·W ÷ new_width),
// exact in integers; a zero size is InvalidDimensions.
Image<u8> resize_nearest(const Image<u8>& image, std::size_t new_width, std::size_t new_height);
// A region beyond the image (its end overflowing included) is the
// `crop region` parameter error; then a zero size is InvalidDimensions.
Image<u8> crop(const Image<u8>& image, std::size_t x, std::size_t y, std::size_t width, std::size_t height);
// New sides W + left + right and H + top + bottom; sizes that overflow are
// InvalidDimensions.
Image<u8> pad(const Image<u8>& image, std::size_t top, std::size_t bottom, std::size_t left, std::size_t right,
              u8 value);

}  // namespace virozi_dedor::transform
