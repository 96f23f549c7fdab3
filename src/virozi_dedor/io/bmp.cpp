#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/cancel.hpp"
#include "base/little_endian.hpp"
#include "base/memory.hpp"
#include "virozi_dedor/io/internal/codecs.hpp"
#include "virozi_dedor/internal/alloc.hpp"

namespace virozi_dedor::io::bmp {

using image::u8;

namespace {

constexpr std::size_t kFileHeader = 14;
constexpr std::uint32_t kInfoHeader = 40;
constexpr std::uint32_t kPixelsPerMetre = 2835;  // 72 dots per inch
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

std::uint32_t u32_at(const u8* p) { return base::load_le<std::uint32_t>(p); }
std::uint16_t u16_at(const u8* p) { return base::load_le<std::uint16_t>(p); }
void put_u32(u8* p, std::uint32_t v) { base::store_le(p, v); }

// Row bytes padded to a multiple of four.
std::uint64_t row_stride(std::uint64_t width) { return (width * 3 + 3) & ~std::uint64_t{3}; }

// Pixels of a file row (blue, green, red) into the image's order.
void bgr_to_rgb(const u8* src, u8* dst, std::size_t pixels) {
  for (std::size_t x = 0; x < pixels; ++x) {
    dst[3 * x] = src[3 * x + 2];
    dst[3 * x + 1] = src[3 * x + 1];
    dst[3 * x + 2] = src[3 * x];
  }
}

// Turns the rows of `pixels` over in place.
void flip_rows(std::vector<u8>& pixels, std::size_t row_bytes, std::uint64_t rows) {
  base::CancelCounter cancel;
  for (std::uint64_t top = 0, bottom = rows - 1; top < bottom; ++top, --bottom) {
    cancel.add(row_bytes);
    u8* a = pixels.data() + top * row_bytes;
    std::swap_ranges(a, a + row_bytes, pixels.data() + bottom * row_bytes);
  }
}

}  // namespace

Image<u8> read_bmp(stream::Reader& r) {
  u8 file_header[kFileHeader];
  r.read_exact(file_header, kFileHeader);
  if (file_header[0] != 'B' || file_header[1] != 'M') throw ImageError::unsupported_format("not a BMP file");
  const std::uint32_t pixel_offset = u32_at(file_header + 10);

  u8 info[kInfoHeader];
  r.read_exact(info, 4);
  const std::uint32_t info_size = u32_at(info);
  if (info_size < kInfoHeader) throw ImageError::unsupported_format("unsupported BMP DIB header size");
  r.read_exact(info + 4, kInfoHeader - 4);
  // Fields of larger headers are not used.
  r.skip(info_size - kInfoHeader);
  const auto width = static_cast<std::int32_t>(u32_at(info + 4));
  const auto height = static_cast<std::int32_t>(u32_at(info + 8));
  const std::uint16_t bits = u16_at(info + 14);
  const std::uint32_t compression = u32_at(info + 16);
  if (bits != 24) throw ImageError::unsupported_format(std::to_string(bits) + "-bit BMP not supported, only 24-bit");
  if (compression != 0) throw ImageError::unsupported_format("compressed BMP not supported");
  if (width < 0) throw ImageError::unsupported_format("invalid BMP width");
  // An empty image is refused before any row is read: with no bytes per row,
  // a height near 2^31 would otherwise loop over that many empty rows.
  const std::uint64_t w = static_cast<std::uint64_t>(width);
  const std::uint64_t rows = height < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(std::int64_t{height})
                                        : static_cast<std::uint64_t>(height);
  if (w == 0 || rows == 0) throw ImageError::invalid_dimensions(w, rows);

  const std::uint64_t headers = kFileHeader + std::uint64_t{info_size};
  if (pixel_offset > headers) r.skip(pixel_offset - headers);

  const std::uint64_t stride = row_stride(w);
  // Both factors are below 2^33, so the product cannot wrap.
  if (!r.may_hold(stride * rows)) stream::short_read();
  const std::size_t row_bytes = static_cast<std::size_t>(w * 3);
  const std::uint64_t total = row_bytes * rows;
  const std::string what = image_text(w, rows);
  base::require_memory(total, what);
  // A pipe's length is unknown until its end: there the rows are kept in the
  // file's order in a buffer that grows as they arrive, so that a header
  // promising more rows than come fails at the end of the data, not at an
  // allocation; bottom-up rows are turned over once at the end.
  const bool growing = !r.size_known();
  const bool file_order = growing || height < 0;
  std::vector<u8> out = growing ? std::vector<u8>() : alloc::buffer<u8>(static_cast<std::size_t>(total));
  // Where `len` bytes of file row `index`, from its byte `offset`, go.
  const auto place = [&](std::uint64_t index, std::uint64_t offset, std::uint64_t len) {
    if (growing) {
      const std::uint64_t filled = index * row_bytes + offset + len;
      stream::reserve_growing(out, filled, total, what);
      out.resize(static_cast<std::size_t>(filled));
    }
    const std::uint64_t dest = file_order ? index : rows - 1 - index;
    return out.data() + dest * row_bytes + offset;
  };
  // Rows are read in batches of about 1 MiB, straight from the descriptor; a
  // row wider than that is read in pieces of whole pixels.
  if (stride <= kBatchBytes) {
    const std::size_t batch = static_cast<std::size_t>(kBatchBytes / stride);
    std::vector<u8> staging(static_cast<std::size_t>(stride * std::min<std::uint64_t>(batch, rows)));
    for (std::uint64_t first = 0; first < rows; first += batch) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(batch, rows - first));
      r.read_exact(staging.data(), static_cast<std::size_t>(stride) * n);
      for (std::size_t k = 0; k < n; ++k) bgr_to_rgb(staging.data() + k * stride, place(first + k, 0, row_bytes), w);
    }
  } else {
    constexpr std::size_t kPiece = kBatchBytes / 3 * 3;
    std::vector<u8> staging(kPiece);
    for (std::uint64_t index = 0; index < rows; ++index) {
      for (std::uint64_t offset = 0; offset < row_bytes; offset += kPiece) {
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, row_bytes - offset));
        r.read_exact(staging.data(), len);
        bgr_to_rgb(staging.data(), place(index, offset, len), len / 3);
      }
      r.skip(stride - row_bytes);
    }
  }
  if (growing && height > 0) flip_rows(out, row_bytes, rows);
  return Image<u8>::from_raw(std::move(out), w, rows, PixelFormat::Rgb);
}

void check_writable(const Image<u8>& image) {
  const std::size_t width = image.width(), height = image.height();
  if (width > 0x7fffffff || height > 0x7fffffff || row_stride(width) * height + 54 > 0xffffffff)
    throw ImageError::invalid_dimensions(width, height);
}

void write_bmp(const Image<u8>& image, stream::Writer& w) {
  const std::size_t width = image.width(), height = image.height();
  const std::uint64_t stride = row_stride(width);
  const std::uint64_t pixel_bytes = stride * height;
  u8 h[54] = {};
  h[0] = 'B';
  h[1] = 'M';
  put_u32(h + 2, static_cast<std::uint32_t>(54 + pixel_bytes));
  put_u32(h + 10, 54);
  put_u32(h + 14, kInfoHeader);
  put_u32(h + 18, static_cast<std::uint32_t>(width));
  put_u32(h + 22, static_cast<std::uint32_t>(height));
  h[26] = 1;
  h[28] = 24;
  put_u32(h + 34, static_cast<std::uint32_t>(pixel_bytes));
  put_u32(h + 38, kPixelsPerMetre);
  put_u32(h + 42, kPixelsPerMetre);
  w.write(h, sizeof h);
  // Rows go out in batches of about 1 MiB, bottom row first.
  const auto s = image.samples();
  const std::size_t batch = std::max<std::size_t>(1, (std::size_t{1} << 20) / stride);
  std::vector<u8> staging(static_cast<std::size_t>(stride * std::min(batch, height)), 0);
  for (std::size_t done = 0; done < height;) {
    const std::size_t n = std::min(batch, height - done);
    for (std::size_t k = 0; k < n; ++k) {
      const u8* src = s.data() + (height - 1 - done - k) * width * 3;
      u8* row = staging.data() + k * stride;
      for (std::size_t x = 0; x < width; ++x) {
        row[3 * x] = src[3 * x + 2];
        row[3 * x + 1] = src[3 * x + 1];
        row[3 * x + 2] = src[3 * x];
      }
    }
    w.write(staging.data(), n * stride);
    done += n;
  }
}

}  // namespace virozi_dedor::io::bmp
