/*
 * Picks a codec from the path's extension and runs it over a buffered stream. Loading and saving
 * both settle the format before touching the file, so an unknown extension fails without opening
 * anything. Saving also checks the image against the format before the writer is created.
 */
#include "virozi_dedor/io/io.hpp"

#include "base/unicode.hpp"
#include "virozi_dedor/io/internal/codecs.hpp"
#include "virozi_dedor/io/internal/stream.hpp"

namespace virozi_dedor::io {

using image::u8;

namespace {

// The text after the last full stop of the final path component, if any.
std::optional<std::string_view> extension(std::string_view path) {
  // Trailing separators and "." components do not name a file.
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      // Drops only the dot, leaving the slash for the next pass: "a/b.ppm/." becomes "a/b.ppm/",
      // then "a/b.ppm".
      path.remove_suffix(1);
      continue;
    }
    break;
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, so ".bmp" has no extension, while "a." has an empty one,
  // which detect_format refuses as unsupported.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

const char* const kPng = "PNG support requires the `png` feature";
const char* const kJpeg = "JPEG support requires the `jpeg` feature";

}  // namespace

ImageFormat detect_format(const std::string& path) {
  const auto ext = extension(path);
  if (!ext || !valid_utf8(*ext)) throw ImageError::unsupported_format("unknown (no extension)");
  std::string lower;
  base::unicode::CaseMapper().append_lower(lower, *ext);
  if (lower == "ppm") return ImageFormat::Ppm;
  if (lower == "pgm") return ImageFormat::Pgm;
  if (lower == "bmp") return ImageFormat::Bmp;
  if (lower == "png") return ImageFormat::Png;
  if (lower == "jpg" || lower == "jpeg") return ImageFormat::Jpeg;
  throw ImageError::unsupported_format(std::move(lower));
}

Image<u8> load(const std::string& path) {
  const ImageFormat format = detect_format(path);
  stream::Reader r(path);
  switch (format) {
    case ImageFormat::Bmp: return bmp::read_bmp(r);
    case ImageFormat::Png: throw ImageError::unsupported_format(kPng);
    case ImageFormat::Jpeg: throw ImageError::unsupported_format(kJpeg);
    // Both extensions share one reader, which goes by the magic in the file: a ".pgm" holding P6
    // data loads as Rgb.
    case ImageFormat::Ppm:
    case ImageFormat::Pgm: break;
  }
  return ppm::read_pnm(r);
}

void save(const Image<u8>& image, const std::string& path) {
  const ImageFormat format = detect_format(path);
  switch (format) {
    case ImageFormat::Pgm:
      if (image.format() != PixelFormat::Gray) throw ImageError::unsupported_channels(image.channels());
      break;
    case ImageFormat::Ppm:
      if (image.format() != PixelFormat::Rgb) throw ImageError::unsupported_channels(image.channels());
      break;
    case ImageFormat::Bmp:
      if (image.format() != PixelFormat::Rgb) throw ImageError::unsupported_channels(image.channels());
      // Must run before the writer exists, since write_bmp narrows the sizes to 32 bits unchecked.
      bmp::check_writable(image);
      break;
    case ImageFormat::Png: throw ImageError::unsupported_format(kPng);
    case ImageFormat::Jpeg: throw ImageError::unsupported_format(kJpeg);
  }
  stream::Writer w(path);
  if (format == ImageFormat::Bmp) bmp::write_bmp(image, w);
  else ppm::write_pnm(image, w);
  // Needed for the last buffered bytes: the destructor closes the descriptor without flushing and
  // reports no error.
  w.close();
}

}  // namespace virozi_dedor::io
