#pragma once
// Image files: PNM (P2, P3, P5, P6 read; P5, P6 written) and uncompressed
// 24-bit BMP, the format chosen by the file name's extension.
#include <cstdint>
#include <string>

#include "virozi_dedor/image.hpp"

namespace virozi_dedor::io {

enum class ImageFormat : std::uint8_t { Ppm, Pgm, Bmp, Png, Jpeg };

// From the lower-cased extension of the path's final component.
ImageFormat detect_format(const std::string& path);
Image<image::u8> load(const std::string& path);
// The image's format is checked against the file type before the file is
// created, so a refused save leaves an existing file untouched.
void save(const Image<image::u8>& image, const std::string& path);

}  // namespace virozi_dedor::io
