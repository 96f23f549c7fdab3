#pragma once
// The PNM and BMP codecs behind load and save.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "virozi_dedor/image.hpp"
#include "virozi_dedor/io/internal/stream.hpp"

namespace virozi_dedor::io {
// Whether bytes are well-formed UTF-8.
bool valid_utf8(std::string_view s);
// "an image of W x H pixels", the name the memory budget gives a raster.
std::string image_text(std::uint64_t width, std::uint64_t height);
}  // namespace virozi_dedor::io

namespace virozi_dedor::io::ppm {

// A byte outside ASCII in a header token, and its offset in the file.
struct NonAscii {
  std::uint8_t byte;
  std::uint64_t offset;
};

// The next whitespace-separated token, comments skipped; "unexpected end of
// file" when the file ends before any token byte. Returns the token's first
// byte outside ASCII, if it holds one.
std::optional<NonAscii> read_token(stream::Reader& r, std::string& token);
Image<image::u8> read_pnm(stream::Reader& r);
// P5 for Gray, P6 for Rgb (the caller has checked the format).
void write_pnm(const Image<image::u8>& image, stream::Writer& w);

}  // namespace virozi_dedor::io::ppm

namespace virozi_dedor::io::bmp {

Image<image::u8> read_bmp(stream::Reader& r);
// InvalidDimensions when the image is too large for the header's 32-bit fields.
void check_writable(const Image<image::u8>& image);
void write_bmp(const Image<image::u8>& image, stream::Writer& w);

}  // namespace virozi_dedor::io::bmp
