#include "virozi_dedor/optical_flow.hpp"

#include <algorithm>
#include <cmath>

#include "virozi_dedor/color.hpp"

namespace virozi_dedor::optical_flow {

namespace {

// Determinants at or below this are treated as singular (no texture).
constexpr double kSingular = 1e-12;

std::vector<double> gray_buffer(const Image<f32>& image) {
  const auto s = image.format() == PixelFormat::Gray ? image.samples() : std::span<const f32>();
  if (image.format() == PixelFormat::Gray) return std::vector<double>(s.begin(), s.end());
  const Image<f32> g = color::to_grayscale(image);
  const auto gs = g.samples();
  return std::vector<double>(gs.begin(), gs.end());
}

}  // namespace

OpticalFlowResult lucas_kanade(const Image<f32>& prev, const Image<f32>& next, std::uint64_t window_size) {
  if (prev.width() != next.width() || prev.height() != next.height())
    throw ImageError::invalid_parameter("next", "dimensions must match previous frame");
  if (window_size < 3 || window_size % 2 == 0)
    throw ImageError::invalid_parameter("window_size", "must be odd and >= 3");
  const std::vector<double> P = gray_buffer(prev), N = gray_buffer(next);
  const std::size_t h = prev.height(), w = prev.width();
  std::vector<double> ix(h * w, 0.0), iy(h * w, 0.0), it(h * w, 0.0);
  for (std::size_t y = 1; y + 1 < h; ++y) {
    const double *a = &P[(y - 1) * w], *b = &P[y * w], *c = &P[(y + 1) * w];
    for (std::size_t x = 1; x + 1 < w; ++x) {
      ix[y * w + x] = ((2 * b[x + 1] + ((a[x + 1] - a[x - 1]) - 2 * b[x - 1])) - c[x - 1] + c[x + 1]) * 0.125;
      iy[y * w + x] = (2 * c[x] + (((-a[x - 1] - 2 * a[x]) - a[x + 1]) + c[x - 1]) + c[x + 1]) * 0.125;
      it[y * w + x] = N[y * w + x] - P[y * w + x];
    }
  }
  // The window can never reach past the image, so a wider one is the same
  // clipped window: limit h to the image's extent.
  const std::size_t half = static_cast<std::size_t>(std::min<std::uint64_t>(window_size / 2, std::max(h, w)));
  OpticalFlowResult r{std::vector<std::vector<double>>(h, std::vector<double>(w, 0.0)),
                      std::vector<std::vector<double>>(h, std::vector<double>(w, 0.0)), w, h};
  for (std::size_t y = 0; y < h; ++y) {
    const std::size_t y0 = y > half ? y - half : 0, y1 = std::min(h, y + half + 1);
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t x0 = x > half ? x - half : 0, x1 = std::min(w, x + half + 1);
      double sxx = 0, syy = 0, sxy = 0, sxt = 0, syt = 0;
      for (std::size_t yy = y0; yy < y1; ++yy)
        for (std::size_t xx = x0; xx < x1; ++xx) {
          const std::size_t i = yy * w + xx;
          sxx += ix[i] * ix[i];
          syy += iy[i] * iy[i];
          sxy += ix[i] * iy[i];
          sxt += ix[i] * it[i];
          syt += iy[i] * it[i];
        }
      const double det = sxx * syy - sxy * sxy;
      if (std::fabs(det) > kSingular) {
        const double inv = 1.0 / det;
        r.flow_x[y][x] = -(syy * sxt - sxy * syt) * inv;
        r.flow_y[y][x] = -(sxx * syt - sxy * sxt) * inv;
      }
    }
  }
  return r;
}

}  // namespace virozi_dedor::optical_flow
