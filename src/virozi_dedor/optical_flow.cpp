#include "virozi_dedor/optical_flow.hpp"

#include <algorithm>
#include <cmath>

#include "base/cancel.hpp"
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

__attribute__((target_clones("avx2", "default"))) void window_terms(
    double* __restrict sxx, double* __restrict syy, double* __restrict sxy, double* __restrict sxt,
    double* __restrict syt, const double* pxx, const double* pyy, const double* pxy, const double* pxt,
    const double* pyt, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    sxx[i] += pxx[i];
    syy[i] += pyy[i];
    sxy[i] += pxy[i];
    sxt[i] += pxt[i];
    syt[i] += pyt[i];
  }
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
    if ((y & 63) == 0) base::check_cancel();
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
  // The five products once per pixel; each output pixel still adds its
  // window's terms row by row, left to right.
  std::vector<double> pxx(h * w), pyy(h * w), pxy(h * w), pxt(h * w), pyt(h * w);
  for (std::size_t i = 0; i < h * w; ++i) {
    pxx[i] = ix[i] * ix[i];
    pyy[i] = iy[i] * iy[i];
    pxy[i] = ix[i] * iy[i];
    pxt[i] = ix[i] * it[i];
    pyt[i] = iy[i] * it[i];
  }
  // Columns whose window is whole take one vectorised run per window term;
  // the others (near the sides) sum their clipped window directly.
  const std::size_t in0 = std::min(half, w), in1 = w > half ? std::max(in0, w - half) : in0;
  std::vector<double> sums(5 * w);
  double* sxx = sums.data();
  double* syy = sxx + w;
  double* sxy = syy + w;
  double* sxt = sxy + w;
  double* syt = sxt + w;
  // A wide window costs its area per pixel: the work is counted per window
  // row and per clipped column.
  base::CancelCounter cancel;
  for (std::size_t y = 0; y < h; ++y) {
    const std::size_t y0 = y > half ? y - half : 0, y1 = std::min(h, y + half + 1);
    std::fill(sums.begin(), sums.end(), 0.0);
    for (std::size_t yy = y0; yy < y1; ++yy) {
      cancel.add(5 * (2 * half + 1) * (in1 - in0) + 1);
      for (std::size_t d = 0; d <= 2 * half && in0 < in1; ++d) {
        // Column x reads yy·w + x + d − half; from x = in0 = half that is yy·w + d.
        const std::size_t o = yy * w + d;
        window_terms(sxx + in0, syy + in0, sxy + in0, sxt + in0, syt + in0, pxx.data() + o, pyy.data() + o,
                     pxy.data() + o, pxt.data() + o, pyt.data() + o, in1 - in0);
      }
    }
    for (std::size_t x = 0; x < w; ++x) {
      if (x >= in0 && x < in1) continue;
      const std::size_t x0 = x > half ? x - half : 0, x1 = std::min(w, x + half + 1);
      cancel.add(5 * (y1 - y0) * (x1 - x0));
      for (std::size_t yy = y0; yy < y1; ++yy)
        for (std::size_t xx = x0; xx < x1; ++xx) {
          const std::size_t i = yy * w + xx;
          sxx[x] += pxx[i];
          syy[x] += pyy[i];
          sxy[x] += pxy[i];
          sxt[x] += pxt[i];
          syt[x] += pyt[i];
        }
    }
    for (std::size_t x = 0; x < w; ++x) {
      const double det = sxx[x] * syy[x] - sxy[x] * sxy[x];
      if (std::fabs(det) > kSingular) {
        const double inv = 1.0 / det;
        r.flow_x[y][x] = -(syy[x] * sxt[x] - sxy[x] * syt[x]) * inv;
        r.flow_y[y][x] = -(sxx[x] * syt[x] - sxy[x] * sxt[x]) * inv;
      }
    }
  }
  return r;
}

}  // namespace virozi_dedor::optical_flow
