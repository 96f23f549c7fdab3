/*
 * Converts images between grey, RGB and HSV and inverts 8-bit samples. The conversions share one
 * pixel loop: a small function writes each output pixel, and the filled buffer is then wrapped
 * with its new format. An image already in the requested grey or RGB format comes back as a copy.
 * HSV pixels are stored as hue, saturation, value under the RGB format, so the format does not
 * tell the two apart and the caller must keep track.
 */
#include "virozi_dedor/color.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/cancel.hpp"
#include "voveve_zida/tensor/buffer.hpp"
#include "virozi_dedor/internal/alloc.hpp"

namespace virozi_dedor::color {

namespace buffer = voveve_zida::tensor::buffer;
using image::channels_of;

namespace {

// Calls `pixel` with pointers to the first sample of the source and output pixel. The function
// must write `out_channels` samples and may read only as many as the source format has.
template <class T, class Pixel>
std::vector<T> per_pixel(const Image<T>& image, std::size_t out_channels, Pixel&& pixel) {
  const std::size_t c = image.channels();
  const T* in = image.samples().data();
  const std::size_t pixels = image.width() * image.height();
  std::vector<T> out = alloc::buffer<T>(pixels * out_channels);
  T* dst = out.data();
  // Blocks of pixels between cancel checks: a pass over gigabytes takes seconds.
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  for (std::size_t p0 = 0; p0 < pixels; p0 += kBlock) {
    base::check_cancel();
    const std::size_t p1 = std::min(pixels, p0 + kBlock);
    for (std::size_t p = p0; p < p1; ++p) pixel(in + p * c, dst + p * out_channels);
  }
  return out;
}

// Alpha is dropped, not blended in: grey with alpha keeps its first sample, and RGBA is weighted
// exactly like RGB.
template <class T, class Grey>
Image<T> grey_of(const Image<T>& image, Grey&& grey) {
  std::vector<T> out;
  switch (image.format()) {
    case PixelFormat::Gray: return image;
    case PixelFormat::GrayAlpha:
      out = per_pixel(image, 1, [](const T* s, T* d) { d[0] = s[0]; });
      break;
    case PixelFormat::Rgb:
      out = per_pixel(image, 1, [&](const T* s, T* d) { d[0] = grey(s[0], s[1], s[2]); });
      break;
    case PixelFormat::Rgba:
      out = per_pixel(image, 1, [&](const T* s, T* d) { d[0] = grey(s[0], s[1], s[2]); });
      break;
  }
  return Image<T>::from_raw(std::move(out), image.width(), image.height(), PixelFormat::Gray);
}

// Compares the format, so RGBA is refused too instead of silently losing its alpha.
void require_rgb(const Image<f32>& image) {
  if (image.format() != PixelFormat::Rgb) throw ImageError::unsupported_channels(image.channels());
}

// Compiled once for AVX2 and once for the baseline, with the variant chosen at run time to suit
// the processor.
__attribute__((target_clones("avx2", "default"))) void invert_run(u8* dst, const u8* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<u8>(255 - src[i]);
}

}  // namespace

Image<u8> to_grayscale(const Image<u8>& image) {
  // Each quotient truncates on its own; the sum is at most 221.
  return grey_of(image, [](u8 r, u8 g, u8 b) { return static_cast<u8>((r >> 2) + (g >> 1) + (b >> 3)); });
}

Image<f32> to_grayscale(const Image<f32>& image) {
  // The weights match the shifts of the 8-bit version and sum to 0.875, so white (1, 1, 1) becomes
  // 0.875.
  return grey_of(image, [](f32 r, f32 g, f32 b) { return r * 0.25f + g * 0.5f + b * 0.125f; });
}

Image<u8> to_rgb(const Image<u8>& image) {
  std::vector<u8> out;
  switch (image.format()) {
    case PixelFormat::Rgb: return image;
    case PixelFormat::Rgba:
      out = per_pixel(image, 3, [](const u8* s, u8* d) { d[0] = s[0], d[1] = s[1], d[2] = s[2]; });
      break;
    case PixelFormat::Gray:
    case PixelFormat::GrayAlpha:
      out = per_pixel(image, 3, [](const u8* s, u8* d) { d[0] = d[1] = d[2] = s[0]; });
      break;
  }
  return Image<u8>::from_raw(std::move(out), image.width(), image.height(), PixelFormat::Rgb);
}

// Hue is scaled to 0 … 1 instead of degrees: cyan (0, 1, 1) takes the green branch and gives (1 /
// 1 + 2) / 6 = 0.5. Greys get hue 0.
Image<f32> rgb_to_hsv(const Image<f32>& image) {
  require_rgb(image);
  constexpr f32 eps = std::numeric_limits<f32>::epsilon();
  auto out = per_pixel(image, 3, [](const f32* s, f32* d) {
    const f32 r = s[0], g = s[1], b = s[2];
    const f32 max = std::fmax(std::fmax(r, g), b);
    const f32 min = std::fmin(std::fmin(r, g), b);
    const f32 delta = max - min;
    // Black has no maximum to divide by, so its saturation is set to 0.
    const f32 sat = max != 0.0f ? delta / max : 0.0f;
    f32 h = 0.0f;
    // Red wins a tie with green or blue, green a tie with blue.
    if (delta != 0.0f) {
      if (std::fabs(max - r) < eps) {
        f32 hh = (g - b) / delta;
        // Hues between magenta and red come out negative and are wrapped: (1, 0, 0.5) gives -0.5,
        // then 5.5, and a hue of about 0.917.
        if (hh < 0.0f) hh += 6.0f;
        h = hh / 6.0f;
      } else if (std::fabs(max - g) < eps) {
        h = ((b - r) / delta + 2.0f) / 6.0f;
      } else {
        h = ((r - g) / delta + 4.0f) / 6.0f;
      }
    }
    d[0] = h, d[1] = sat, d[2] = max;
  });
  return Image<f32>::from_raw(std::move(out), image.width(), image.height(), PixelFormat::Rgb);
}

Image<f32> hsv_to_rgb(const Image<f32>& image) {
  require_rgb(image);
  auto out = per_pixel(image, 3, [](const f32* s, f32* d) {
    const f32 hue6 = s[0] * 6.0f, c = s[2] * s[1];
    // The remainder of hue6 by 2 makes `x` rise and fall across neighbouring sectors. For hue 0.25
    // with full saturation and value, hue6 is 1.5 and x is 0.5, giving (0.5, 1, 0).
    const f32 rem = hue6 - 2.0f * std::trunc(hue6 / 2.0f);
    const f32 x = c * (1.0f - std::fabs(rem - 1.0f));
    const f32 m = s[2] - c;
    f32 r, g, b;
    // Each sector places the largest part c, the middle part x and zero; adding m afterwards lifts
    // the maximum to the value. Hue 1.0 reaches the last branch with x = 0 and so gives red, the
    // same as hue 0.
    if (hue6 < 1.0f) r = c, g = x, b = 0.0f;
    else if (hue6 < 2.0f) r = x, g = c, b = 0.0f;
    else if (hue6 < 3.0f) r = 0.0f, g = c, b = x;
    else if (hue6 < 4.0f) r = 0.0f, g = x, b = c;
    else if (hue6 < 5.0f) r = x, g = 0.0f, b = c;
    else r = c, g = 0.0f, b = x;  // also a NaN hue
    d[0] = r + m, d[1] = g + m, d[2] = b + m;
  });
  return Image<f32>::from_raw(std::move(out), image.width(), image.height(), PixelFormat::Rgb);
}

// Works on samples without regard to the format, so an alpha channel is inverted as well.
Image<u8> invert(const Image<u8>& image) {
  const u8* in = image.samples().data();
  const std::size_t n = image.samples().size();
  // Runs of samples are inverted in a small scratch buffer and appended.
  constexpr std::size_t kRun = 16384;
  std::vector<u8> out = alloc::reserved<u8>(n);
  alignas(64) u8 run[kRun];
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; i += kRun) {
    // The last run may be shorter, and only its m samples are read and appended.
    const std::size_t m = std::min(kRun, n - i);
    cancel.add(m);
    invert_run(run, in + i, m);
    out.insert(out.end(), run, run + m);
  }
  return Image<u8>::assemble(std::move(out), image.width(), image.height(), image.format(), "dimensions unchanged");
}

}  // namespace virozi_dedor::color
