#pragma once
// Linear filters (a direct 2-D correlation with zero padding, in single
// precision) and the median filter of 8-bit images.
#include <cstddef>

#include "virozi_dedor/image.hpp"

namespace virozi_dedor::filter {

using image::f32;
using voveve_zida::Tensor;
using image::u8;

// Correlation (the kernel is not mirrored) of every channel with a rank-2
// kernel of odd sides; samples outside the image contribute nothing.
Image<f32> convolve2d(const Image<f32>& image, const Tensor<f32>& kernel);
// The full n × n Gaussian, n = 2⌈3σ⌉ + 1, normalised to sum 1.
Tensor<f32> gaussian_kernel(f32 sigma);
Image<f32> gaussian_blur(const Image<f32>& image, f32 sigma);
Image<f32> box_blur(const Image<f32>& image, std::size_t radius);
Image<f32> sharpen(const Image<f32>& image);
Image<f32> sobel_x(const Image<f32>& image);
Image<f32> sobel_y(const Image<f32>& image);
// √(gy² + gx²) per sample.
Image<f32> sobel(const Image<f32>& image);
// The 8-bit results of the filters above on the single-precision copy of an
// 8-bit image: exactly to_u8(filter(to_f32(image))), computed row block by row
// block without a full-size float result.
Image<u8> gaussian_blur_u8(const Image<u8>& image, f32 sigma);
Image<u8> box_blur_u8(const Image<u8>& image, std::size_t radius);
Image<u8> sharpen_u8(const Image<u8>& image);
Image<u8> sobel_x_u8(const Image<u8>& image);
Image<u8> sobel_y_u8(const Image<u8>& image);
Image<u8> sobel_u8(const Image<u8>& image);

// Element ⌊count/2⌋ of the sorted window inside the image, per channel.
Image<u8> median_filter(const Image<u8>& image, std::size_t radius);

}  // namespace virozi_dedor::filter
