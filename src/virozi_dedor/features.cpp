#include "virozi_dedor/features.hpp"

#include <algorithm>
#include <array>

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

}  // namespace

std::vector<Corner> harris_corners(const Image<f32>& image, std::uint64_t block_size, f32 k, f32 threshold) {
  if (image.format() != PixelFormat::Gray) throw ImageError::unsupported_channels(image.channels());
  if (block_size == 0) throw ImageError::invalid_parameter("block_size", "must be positive");
  const std::size_t h = image.height(), w = image.width();
  // The window reads replicated borders, so a wider one only repeats edge
  // pixels: refuse it rather than loop over them.
  if (static_cast<u128>(block_size) > 2 * static_cast<u128>(std::max(h, w)) + 1)
    throw ImageError::invalid_parameter("block_size", "must not exceed twice the image side plus one");
  const std::size_t half = static_cast<std::size_t>(block_size / 2);
  const f32* p = image.samples().data();
  // Products of the gradients, each row padded by `half` replicated columns on
  // both sides so every window row is one contiguous run.
  const std::size_t pw = w + 2 * half;
  std::vector<f32> pxx(h * pw), pxy(h * pw), pyy(h * pw);
  for (std::size_t y = 0; y < h; ++y) {
    const f32* a = p + (y == 0 ? 0 : y - 1) * w;
    const f32* b = p + y * w;
    const f32* c = p + (y + 1 < h ? y + 1 : y) * w;
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t l = x == 0 ? 0 : x - 1, r = x + 1 < w ? x + 1 : x;
      const f32 gx = (a[r] + 2.0f * b[r] + c[r]) - (a[l] + 2.0f * b[l] + c[l]);
      const f32 gy = (c[l] + 2.0f * c[x] + c[r]) - (a[l] + 2.0f * a[x] + a[r]);
      const std::size_t o = y * pw + half + x;
      pxx[o] = gx * gx;
      pxy[o] = gx * gy;
      pyy[o] = gy * gy;
    }
    for (std::size_t i = 0; i < half; ++i) {
      for (auto* m : {&pxx, &pxy, &pyy}) {
        (*m)[y * pw + i] = (*m)[y * pw + half];
        (*m)[y * pw + half + w + i] = (*m)[y * pw + half + w - 1];
      }
    }
  }
  std::vector<f32> resp(h * w);
  std::vector<f32> sxx(w), sxy(w), syy(w);
  for (std::size_t y = 0; y < h; ++y) {
    std::fill(sxx.begin(), sxx.end(), 0.0f);
    std::fill(sxy.begin(), sxy.end(), 0.0f);
    std::fill(syy.begin(), syy.end(), 0.0f);
    // Each pixel adds its window terms dy-major, dx-minor, as one run per term.
    for (std::size_t dy = 0; dy <= 2 * half; ++dy) {
      const std::size_t yy = clamp_index(static_cast<std::ptrdiff_t>(y + dy) - static_cast<std::ptrdiff_t>(half), h);
      for (std::size_t dx = 0; dx <= 2 * half; ++dx) {
        const std::size_t o = yy * pw + dx;
        add_run(sxx.data(), pxx.data() + o, w);
        add_run(sxy.data(), pxy.data() + o, w);
        add_run(syy.data(), pyy.data() + o, w);
      }
    }
    for (std::size_t x = 0; x < w; ++x) {
      const f32 tr = sxx[x] + syy[x];
      resp[y * w + x] = sxx[x] * syy[x] - sxy[x] * sxy[x] - k * tr * tr;
    }
  }
  std::vector<Corner> out;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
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
