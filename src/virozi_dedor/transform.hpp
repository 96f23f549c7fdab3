#pragma once
// Moving whole pixels: flips, quarter-turn rotations, nearest-neighbour
// resizing, cropping and padding. Every channel of a pixel travels together.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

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

enum class ResizeMethod : std::uint8_t { Nearest, Bilinear };
// "nearest" or "bilinear" in any case; nothing for any other name.
std::optional<ResizeMethod> resize_method_named(std::string_view name);
// The same, refusing any other name.
ResizeMethod parse_resize_method(std::string_view name);
// InvalidDimensions for a zero size, then InvalidParameter (`method`) for
// bilinear, which 8-bit images do not offer: the message says only what to
// call instead, resize_lanczos, the smooth resize an 8-bit image has (in its
// module function's own words); otherwise resize_nearest.
Image<u8> resize(const Image<u8>& image, std::size_t new_width, std::size_t new_height, ResizeMethod method);
// A region beyond the image (its end overflowing included) is the
// `crop region` parameter error; then a zero size is InvalidDimensions.
Image<u8> crop(const Image<u8>& image, std::size_t x, std::size_t y, std::size_t width, std::size_t height);
// New sides W + left + right and H + top + bottom; sizes that overflow are
// InvalidDimensions.
Image<u8> pad(const Image<u8>& image, std::size_t top, std::size_t bottom, std::size_t left, std::size_t right,
              u8 value);

}  // namespace virozi_dedor::transform
