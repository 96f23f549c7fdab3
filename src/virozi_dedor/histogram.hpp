#pragma once
// Per-channel counts of the sample values of an 8-bit image, their running
// sums, and histogram equalisation.
#include "virozi_dedor/image.hpp"

namespace virozi_dedor::histogram {

using image::u32;
using voveve_zida::Tensor;
using image::u8;

// Shape [channels, 256]: element (c, v) counts the samples of channel c equal to v.
Tensor<u32> histogram(const Image<u8>& image);
// Running sums along each row of a [C, 256] histogram (wrapping in 32 bits).
Tensor<u32> cumulative_histogram(const Tensor<u32>& histogram);
// Every channel, alpha included, spread over 0..255 by its cumulative counts.
Image<u8> equalize(const Image<u8>& image);

}  // namespace virozi_dedor::histogram
