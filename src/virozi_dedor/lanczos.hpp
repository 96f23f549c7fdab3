#pragma once
// Windowed-sinc (Lanczos) resampling of a single-precision image: one pass
// along rows, then one along columns, pixel centres aligned, taps beyond the
// edges dropped and the remaining weights renormalised.
#include <cstddef>

#include "virozi_dedor/image.hpp"

namespace virozi_dedor::lanczos {

using image::f32;

// The kernel of order a at distance x: sinc(x)·sinc(x/a) inside |x| < a.
f32 lanczos_kernel(f32 x, std::size_t a);
// A zero new size is InvalidDimensions; a = 0 gives an all-zero image.
Image<f32> resize_lanczos(const Image<f32>& image, std::size_t new_width, std::size_t new_height, std::size_t a);

// Exactly to_u8(resize_lanczos(to_f32(image), ...)), without the full-size
// float input and output.
Image<image::u8> resize_lanczos_u8(const Image<image::u8>& image, std::size_t new_width, std::size_t new_height,
                                   std::size_t a);

}  // namespace virozi_dedor::lanczos
