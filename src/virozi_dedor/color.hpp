#pragma once
// Conversions between pixel formats and colour spaces. Grey is
// R÷4 + G÷2 + B÷8 (weights summing to 0.875, so white becomes 221 or 0.875).
#include "virozi_dedor/image.hpp"

namespace virozi_dedor::color {

using image::f32;
using image::u8;

Image<u8> to_grayscale(const Image<u8>& image);
Image<f32> to_grayscale(const Image<f32>& image);
Image<u8> to_rgb(const Image<u8>& image);
// Rgb only (UnsupportedChannels otherwise); hue as a fraction of a turn.
Image<f32> rgb_to_hsv(const Image<f32>& image);
Image<f32> hsv_to_rgb(const Image<f32>& image);
Image<u8> invert(const Image<u8>& image);

}  // namespace virozi_dedor::color
