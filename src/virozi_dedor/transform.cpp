/*
 * Builds geometrically changed copies of 8-bit images whose channels are interleaved, leaving the
 * input untouched. Flips, half turns, crops and padding work row by row and append to the output,
 * while quarter turns fill it tile by tile through a function that maps each output position to
 * its input position. Nearest-neighbour resizing works out its source columns once and reuses them
 * for every row. Code that moves single pixels goes through by_channels, which fixes the channel
 * count before the loops begin.
 */
#include "virozi_dedor/transform.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "base/ascii.hpp"
#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "virozi_dedor/error.hpp"
#include "virozi_dedor/numeric.hpp"
#include "virozi_dedor/internal/alloc.hpp"

namespace virozi_dedor::transform {

namespace {

// Copies one pixel of C channels; C known at compile time for the common
// formats so that the copy is a few moves.
template <std::size_t C>
inline void copy_pixel(u8* dst, const u8* src, std::size_t) {
  for (std::size_t k = 0; k < C; ++k) dst[k] = src[k];
}
// The count is known only at run time here, which is why copy_pixel takes c as an argument in
// every form although the fixed ones ignore it.
template <>
inline void copy_pixel<0>(u8* dst, const u8* src, std::size_t c) {
  std::memcpy(dst, src, c);
}

// Calls body.template operator()<C>() with C the channel count (0 when the
// count is not one of the fixed cases).
template <class Body>
void by_channels(std::size_t c, Body&& body) {
  // The switch runs once per image, outside the pixel loops. Two channels, for example, take the
  // default case and are copied with memcpy.
  switch (c) {
    case 1: body.template operator()<1>(); break;
    case 3: body.template operator()<3>(); break;
    case 4: body.template operator()<4>(); break;
    default: body.template operator()<0>(); break;
  }
}

// dst[i] = src[n − 1 − i]: with AVX2 the compiler reverses whole vectors.
__attribute__((target_clones("avx2", "default"))) void reverse_bytes(u8* dst, const u8* src, std::size_t n) {
  // dst and src must not overlap: in place with n = 4, step i = 2 would read src[1], which step 1
  // has already overwritten.
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[n - 1 - i];
}

// Rotations move pixels between rows and columns: tiles keep both the rows
// read and the rows written in cache.
constexpr std::size_t kTile = 64;

// out has the given dimensions; out pixel (r, c) = in pixel src(r, c).
template <class Src>
Image<u8> rotated(const Image<u8>& image, std::size_t out_w, std::size_t out_h, Src src) {
  const std::size_t c = image.channels(), in_w = image.width();
  const u8* in = image.samples().data();
  // A quarter turn keeps the number of samples, so the input size serves. The buffer is sized in
  // full because tiles do not write it in order.
  std::vector<u8> out = alloc::buffer<u8>(image.samples().size());
  by_channels(c, [&]<std::size_t C>() {
    for (std::size_t r0 = 0; r0 < out_h; r0 += kTile) {
      base::check_cancel();
      for (std::size_t c0 = 0; c0 < out_w; c0 += kTile) {
        const std::size_t r1 = std::min(out_h, r0 + kTile), c1 = std::min(out_w, c0 + kTile);
        for (std::size_t r = r0; r < r1; ++r)
          for (std::size_t col = c0; col < c1; ++col) {
            // src maps from output to input, so each output pixel is written exactly once and no
            // gaps can arise. It returns the row first, then the column.
            const auto [sr, sc] = src(r, col);
            copy_pixel<C>(out.data() + (r * out_w + col) * c, in + (sr * in_w + sc) * c, c);
          }
      }
    }
  });
  return Image<u8>::assemble(std::move(out), out_w, out_h, image.format(), "dimensions valid");
}

}  // namespace

// Each output row is the input row src_row(r) mirrored, built in a scratch
// row and appended.
template <class SrcRow>
Image<u8> mirrored_rows(const Image<u8>& image, SrcRow src_row) {
  const std::size_t w = image.width(), h = image.height(), c = image.channels();
  const u8* in = image.samples().data();
  std::vector<u8> out = alloc::reserved<u8>(image.samples().size());
  std::vector<u8> scratch(w * c);
  by_channels(c, [&]<std::size_t C>() {
    for (std::size_t r = 0; r < h; ++r) {
      if ((r & 15) == 0) base::check_cancel();
      const u8* src = in + src_row(r) * w * c;
      u8* dst = scratch.data();
      // Reversing bytes is right only for one channel; with three it would also turn the channel
      // order round, making RGB into BGR.
      if constexpr (C == 1) {
        reverse_bytes(dst, src, w);
      } else {
        for (std::size_t col = 0; col < w; ++col) copy_pixel<C>(dst + col * c, src + (w - 1 - col) * c, c);
      }
      out.insert(out.end(), scratch.begin(), scratch.end());
    }
  });
  return Image<u8>::assemble(std::move(out), w, h, image.format(), "dimensions unchanged");
}

Image<u8> flip_horizontal(const Image<u8>& image) {
  return mirrored_rows(image, [](std::size_t r) { return r; });
}

Image<u8> flip_vertical(const Image<u8>& image) {
  const std::size_t w = image.width(), h = image.height(), row = w * image.channels();
  const u8* in = image.samples().data();
  std::vector<u8> out = alloc::reserved<u8>(image.samples().size());
  // r is unsigned, so the test comes before the decrement: the body sees h - 1 down to 0 and the
  // loop ends without wrapping.
  for (std::size_t r = h; r-- > 0;) {
    if ((r & 15) == 0) base::check_cancel();
    out.insert(out.end(), in + r * row, in + (r + 1) * row);
  }
  return Image<u8>::assemble(std::move(out), w, h, image.format(), "dimensions unchanged");
}

Image<u8> rotate90(const Image<u8>& image) {
  const std::size_t h = image.height();
  return rotated(image, h, image.width(), [h](std::size_t r, std::size_t c) {
    // A clockwise turn. With h = 2, output (0, 0) comes from input (1, 0), the bottom left, and
    // output (0, 1) from input (0, 0).
    return std::pair{h - 1 - c, r};
  });
}

Image<u8> rotate180(const Image<u8>& image) {
  const std::size_t h = image.height();
  // A half turn is both flips at once: rows are taken from the bottom up and each is mirrored.
  return mirrored_rows(image, [h](std::size_t r) { return h - 1 - r; });
}

Image<u8> rotate270(const Image<u8>& image) {
  const std::size_t w = image.width();
  return rotated(image, image.height(), w, [w](std::size_t r, std::size_t c) {
    // A counter-clockwise turn. With w = 3, output (0, 0) comes from input (0, 2), the top right,
    // and output (2, 0) from input (0, 0).
    return std::pair{c, w - 1 - r};
  });
}

Image<u8> resize_nearest(const Image<u8>& image, std::size_t new_width, std::size_t new_height) {
  // This must come first, since the scaling below divides by the new sizes.
  if (new_width == 0 || new_height == 0) throw ImageError::invalid_dimensions(new_width, new_height);
  const std::size_t w = image.width(), h = image.height(), c = image.channels();
  const std::size_t n = image::sample_count(new_width, new_height, c);
  // i × H stays below new_height × H, which may exceed 64 bits: 128-bit products.
  const auto scaled = [](std::size_t i, std::size_t size, std::size_t new_size) {
    // Rounds down, and i < new_size keeps the result below size, so no clamp is needed. Going from
    // 2 to 5 gives 0, 0, 0, 1, 1.
    return static_cast<std::size_t>(static_cast<unsigned __int128>(i) * size / new_size);
  };
  // The result, the column map and the scratch row together, before any is made.
  base::require_memory(base::bytes_plus(n, base::bytes_for(new_width, sizeof(std::size_t) + c)),
                       "a resized image of " + std::to_string(new_width) + " x " + std::to_string(new_height) +
                           " pixels");
  std::vector<u8> out = alloc::reserved<u8>(n);
  std::vector<std::size_t> src_col(new_width);
  base::CancelCounter cancel;
  for (std::size_t j = 0; j < new_width; ++j) {
    cancel.add(8);
    // The map holds sample offsets within a row, already multiplied by c, not column numbers.
    src_col[j] = scaled(j, w, new_width) * c;
  }
  const u8* in = image.samples().data();
  std::vector<u8> scratch(new_width * c);
  by_channels(c, [&]<std::size_t C>() {
    // No source row can have this index, so the first pass always fills the scratch row. Source
    // rows never decrease, so equal ones are adjacent and remembering one is enough.
    std::size_t prev = std::numeric_limits<std::size_t>::max();
    for (std::size_t i = 0; i < new_height; ++i) {
      cancel.add(new_width * c + 1);
      const std::size_t sy = scaled(i, h, new_height);
      if (sy != prev) {  // a new source row; otherwise the scratch row repeats
        prev = sy;
        const u8* src = in + sy * w * c;
        u8* dst = scratch.data();
        for (std::size_t j = 0; j < new_width; ++j) copy_pixel<C>(dst + j * c, src + src_col[j], c);
      }
      out.insert(out.end(), scratch.begin(), scratch.end());
    }
  });
  return Image<u8>::from_raw(std::move(out), new_width, new_height, image.format());
}

Image<u8> crop(const Image<u8>& image, std::size_t x, std::size_t y, std::size_t width, std::size_t height) {
  // Checked sums keep a huge offset from wrapping past the bounds test: x = 2^64 - 1 with width 2
  // would otherwise end at 1.
  const auto x_end = numeric::add(x, width), y_end = numeric::add(y, height);
  if (!x_end || !y_end || *x_end > image.width() || *y_end > image.height())
    throw ImageError::invalid_parameter("crop region", "crop region exceeds image bounds");
  // Reached only for a region within bounds, so an empty region outside the image is reported as a
  // bad crop region instead.
  if (width == 0 || height == 0) throw ImageError::invalid_dimensions(width, height);
  const std::size_t c = image.channels(), row = width * c, in_row = image.width() * c;
  // Points at the region's first sample. Each step then advances by the full input row in_row but
  // copies only the row samples wanted.
  const u8* in = image.samples().data() + y * in_row + x * c;
  std::vector<u8> out = alloc::reserved<u8>(row * height);
  for (std::size_t r = 0; r < height; ++r) {
    if ((r & 15) == 0) base::check_cancel();
    out.insert(out.end(), in + r * in_row, in + r * in_row + row);
  }
  return Image<u8>::assemble(std::move(out), width, height, image.format(), "dimensions valid");
}

Image<u8> pad(const Image<u8>& image, std::size_t top, std::size_t bottom, std::size_t left, std::size_t right,
              u8 value) {
  const std::size_t w = image.width(), h = image.height(), c = image.channels();
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const auto sum = [](std::size_t a, std::size_t b, std::size_t d) -> std::size_t {
    auto ab = numeric::add(a, b);
    auto abd = ab ? numeric::add(*ab, d) : std::nullopt;
    // Overflow in either addition yields the maximum, which the caller treats as failure; a true
    // sum equal to the maximum is therefore refused too.
    return abd ? *abd : std::numeric_limits<std::size_t>::max();
  };
  const std::size_t new_w = sum(w, left, right), new_h = sum(h, top, bottom);
  if (new_w == kMax || new_h == kMax) throw ImageError::invalid_dimensions(new_w, new_h);
  const std::size_t n = image::sample_count(new_w, new_h, c);
  base::require_memory(n, "a padded image of " + std::to_string(new_w) + " x " + std::to_string(new_h) + " pixels");
  std::vector<u8> out = alloc::reserved<u8>(n);
  const std::size_t row = w * c, out_row = new_w * c;
  const u8* in = image.samples().data();
  // The appended parts add up to n. A 2 x 1 gray image padded by 1 on each side takes 4 + (1 + 2 +
  // 1) + 4 = 12 samples. value goes into every channel alike, alpha included.
  out.insert(out.end(), top * out_row, value);
  for (std::size_t r = 0; r < h; ++r) {
    if ((r & 15) == 0) base::check_cancel();
    out.insert(out.end(), left * c, value);
    out.insert(out.end(), in + r * row, in + (r + 1) * row);
    out.insert(out.end(), right * c, value);
  }
  out.insert(out.end(), bottom * out_row, value);
  return Image<u8>::from_raw(std::move(out), new_w, new_h, image.format());
}

std::optional<ResizeMethod> resize_method_named(std::string_view name) {
  const std::string m = base::ascii::lowered(name);
  if (m == "nearest") return ResizeMethod::Nearest;
  if (m == "bilinear") return ResizeMethod::Bilinear;
  return std::nullopt;
}

ResizeMethod parse_resize_method(std::string_view name) {
  // Matching ignores ASCII case, but the error quotes the name as it was given.
  if (auto method = resize_method_named(name)) return *method;
  std::string text = "unknown resize method: ";
  text += name;
  throw ImageError::refused(std::move(text));
}

Image<u8> resize(const Image<u8>& image, std::size_t new_width, std::size_t new_height, ResizeMethod method) {
  if (new_width == 0 || new_height == 0) throw ImageError::invalid_dimensions(new_width, new_height);
  // Bilinear is a name the parser accepts, yet it ends in an exception here, so only nearest
  // returns an image. A zero size is reported ahead of the method.
  if (method == ResizeMethod::Bilinear)
    throw ImageError::invalid_parameter("method", "call resize_lanczos(img, new_width, new_height) instead");
  return resize_nearest(image, new_width, new_height);
}

}  // namespace virozi_dedor::transform
