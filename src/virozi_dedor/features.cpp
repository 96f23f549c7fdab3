#include "virozi_dedor/features.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "virozi_dedor/internal/fast.hpp"
#include "virozi_dedor/orb.hpp"

namespace virozi_dedor::features {

namespace {

using u128 = unsigned __int128;

std::size_t clamp_index(std::ptrdiff_t v, std::size_t n) {
  return v < 0 ? 0 : (static_cast<std::size_t>(v) >= n ? n - 1 : static_cast<std::size_t>(v));
}

__attribute__((target_clones("avx2", "default"))) void add_run(f32* acc, const f32* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) acc[i] += src[i];
}

// Products of the Sobel gradients, each row padded by `pad` replicated
// columns on both sides so every window row is one contiguous run.
struct GradientProducts {
  std::size_t pw;
  std::vector<f32> xx, xy, yy;
};

GradientProducts gradient_products(const Image<f32>& image, std::size_t pad) {
  const std::size_t h = image.height(), w = image.width();
  const f32* p = image.samples().data();
  GradientProducts g{w + 2 * pad, {}, {}, {}};
  const std::size_t pw = g.pw;
  base::require_memory(base::bytes_for(image::sample_count(pw, h, 3), sizeof(f32)),
                       "the Harris gradient products of " + std::to_string(pw) + " x " + std::to_string(h) + " samples");
  g.xx.resize(h * pw);
  g.xy.resize(h * pw);
  g.yy.resize(h * pw);
  for (std::size_t y = 0; y < h; ++y) {
    if ((y & 63) == 0) base::check_cancel();
    const f32* a = p + (y == 0 ? 0 : y - 1) * w;
    const f32* b = p + y * w;
    const f32* c = p + (y + 1 < h ? y + 1 : y) * w;
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t l = x == 0 ? 0 : x - 1, r = x + 1 < w ? x + 1 : x;
      const f32 gx = (a[r] + 2.0f * b[r] + c[r]) - (a[l] + 2.0f * b[l] + c[l]);
      const f32 gy = (c[l] + 2.0f * c[x] + c[r]) - (a[l] + 2.0f * a[x] + a[r]);
      const std::size_t o = y * pw + pad + x;
      g.xx[o] = gx * gx;
      g.xy[o] = gx * gy;
      g.yy[o] = gy * gy;
    }
    for (std::size_t i = 0; i < pad; ++i) {
      for (auto* m : {&g.xx, &g.xy, &g.yy}) {
        (*m)[y * pw + i] = (*m)[y * pw + pad];
        (*m)[y * pw + pad + w + i] = (*m)[y * pw + pad + w - 1];
      }
    }
  }
  return g;
}

// The window sums of windows up to twice the image side plus one: each pixel
// adds its window terms dy-major, dx-minor, as one run per term.
void window_sums_direct(const GradientProducts& g, std::size_t h, std::size_t w, std::size_t half, f32 k,
                        std::vector<f32>& resp) {
  const std::size_t pw = g.pw;
  std::vector<f32> sxx(w), sxy(w), syy(w);
  base::CancelCounter cancel;
  for (std::size_t y = 0; y < h; ++y) {
    std::fill(sxx.begin(), sxx.end(), 0.0f);
    std::fill(sxy.begin(), sxy.end(), 0.0f);
    std::fill(syy.begin(), syy.end(), 0.0f);
    for (std::size_t dy = 0; dy <= 2 * half; ++dy) {
      cancel.add(3 * (2 * half + 1) * w);
      const std::size_t yy = clamp_index(static_cast<std::ptrdiff_t>(y + dy) - static_cast<std::ptrdiff_t>(half), h);
      for (std::size_t dx = 0; dx <= 2 * half; ++dx) {
        const std::size_t o = yy * pw + dx;
        add_run(sxx.data(), g.xx.data() + o, w);
        add_run(sxy.data(), g.xy.data() + o, w);
        add_run(syy.data(), g.yy.data() + o, w);
      }
    }
    for (std::size_t x = 0; x < w; ++x) {
      const f32 tr = sxx[x] + syy[x];
      resp[y * w + x] = sxx[x] * syy[x] - sxy[x] * sxy[x] - k * tr * tr;
    }
  }
}

// Weights of the samples 0..n-1 in the window of position p and half-width
// `half` over replicated borders: the clipped range [lo, hi] once each, plus
// the taps beyond either end on the first and last sample.
struct ClippedWindow {
  std::size_t lo, hi;
  double first_extra, last_extra;
};

ClippedWindow clipped_window(std::size_t p, std::uint64_t half, std::size_t n) {
  // p < n and half < 2^63, so p + half cannot wrap.
  const std::uint64_t end = static_cast<std::uint64_t>(p) + half;
  return {p > half ? static_cast<std::size_t>(p - half) : 0,
          end < n - 1 ? static_cast<std::size_t>(end) : n - 1,
          half > p ? static_cast<double>(half - p) : 0.0,
          end > n - 1 ? static_cast<double>(end - (n - 1)) : 0.0};
}

// The window sums of any window, in double from prefix sums over the clipped
// ranges, so the cost does not grow with the window: first along each row,
// then down each column.
void window_sums_clipped(const GradientProducts& g, std::size_t h, std::size_t w, std::uint64_t half, f32 k,
                         std::vector<f32>& resp) {
  std::vector<ClippedWindow> across(w), down(h);
  for (std::size_t x = 0; x < w; ++x) across[x] = clipped_window(x, half, w);
  for (std::size_t y = 0; y < h; ++y) down[y] = clipped_window(y, half, h);
  base::require_memory(base::bytes_for(image::sample_count(w, h, 1), 3 * sizeof(f32) + sizeof(double)),
                       "the Harris window sums of " + std::to_string(w) + " x " + std::to_string(h) + " pixels");
  base::CancelCounter cancel;
  std::array<std::vector<f32>, 3> sums;
  std::vector<double> prefix(std::max(h, w) + 1), rows(h * w);
  const std::array<const std::vector<f32>*, 3> products{&g.xx, &g.xy, &g.yy};
  for (std::size_t m = 0; m < 3; ++m) {
    const std::vector<f32>& pm = *products[m];
    for (std::size_t y = 0; y < h; ++y) {
      cancel.add(2 * w);
      const f32* r = pm.data() + y * g.pw;
      for (std::size_t x = 0; x < w; ++x) prefix[x + 1] = prefix[x] + r[x];
      for (std::size_t x = 0; x < w; ++x) {
        const ClippedWindow& c = across[x];
        rows[y * w + x] = (prefix[c.hi + 1] - prefix[c.lo]) + c.first_extra * r[0] + c.last_extra * r[w - 1];
      }
    }
    sums[m].resize(h * w);
    for (std::size_t x = 0; x < w; ++x) {
      cancel.add(2 * h);
      for (std::size_t y = 0; y < h; ++y) prefix[y + 1] = prefix[y] + rows[y * w + x];
      for (std::size_t y = 0; y < h; ++y) {
        const ClippedWindow& c = down[y];
        const double v = (prefix[c.hi + 1] - prefix[c.lo]) + c.first_extra * rows[x] +
                         c.last_extra * rows[(h - 1) * w + x];
        sums[m][y * w + x] = static_cast<f32>(v);
      }
    }
  }
  for (std::size_t i = 0; i < h * w; ++i) {
    const f32 sxx = sums[0][i], sxy = sums[1][i], syy = sums[2][i];
    const f32 tr = sxx + syy;
    resp[i] = sxx * syy - sxy * sxy - k * tr * tr;
  }
}

}  // namespace

std::vector<Corner> harris_corners(const Image<f32>& image, std::uint64_t block_size, f32 k, f32 threshold) {
  if (image.format() != PixelFormat::Gray) throw ImageError::unsupported_channels(image.channels());
  if (block_size == 0) throw ImageError::invalid_parameter("block_size", "must be positive");
  const std::size_t h = image.height(), w = image.width();
  const std::uint64_t half = block_size / 2;
  std::vector<f32> resp(h * w);
  // Up to twice the shorter image side plus one, the window terms are added
  // one by one in f32; a wider window, which reaches past the image on both
  // sides of an axis, weighs the edge pixels by how often it repeats them.
  // (Adding the repeats one by one would pad every row by half the window and
  // cost the window's area per pixel: a 20,001-wide window on a 1 x 10,000
  // image took 2.4 GB and minutes.)
  if (h > 0 && w > 0) {
    if (static_cast<u128>(block_size) <= 2 * static_cast<u128>(std::min(h, w)) + 1) {
      const std::size_t pad = static_cast<std::size_t>(half);
      window_sums_direct(gradient_products(image, pad), h, w, pad, k, resp);
    } else {
      window_sums_clipped(gradient_products(image, 0), h, w, half, k, resp);
    }
  }
  std::vector<Corner> out;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      if (x == 0 && (y & 63) == 0) base::check_cancel();
      const f32 r = resp[y * w + x];
      if (threshold >= r) continue;
      bool keep = true;
      for (int dy = -1; dy <= 1 && keep; ++dy)
        for (int dx = -1; dx <= 1 && keep; ++dx) {
          if (dy == 0 && dx == 0) continue;
          const std::ptrdiff_t yy = static_cast<std::ptrdiff_t>(y) + dy, xx = static_cast<std::ptrdiff_t>(x) + dx;
          if (yy < 0 || xx < 0 || yy >= static_cast<std::ptrdiff_t>(h) || xx >= static_cast<std::ptrdiff_t>(w)) continue;
          if (resp[static_cast<std::size_t>(yy) * w + static_cast<std::size_t>(xx)] > r) keep = false;
        }
      if (keep) out.push_back({y, x, static_cast<double>(r)});
    }
  return out;
}

std::vector<Corner> fast_features(const Image<u8>& image, u8 threshold, bool nonmax) {
  if (image.format() != PixelFormat::Gray) throw ImageError::unsupported_channels(image.channels());
  return internal::fast_corners(image, threshold, nonmax);
}

}  // namespace virozi_dedor::features
