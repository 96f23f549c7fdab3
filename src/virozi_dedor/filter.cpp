#include "virozi_dedor/filter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "base/memory.hpp"
#include "virozi_dedor/numeric.hpp"
#include "virozi_dedor/internal/alloc.hpp"

namespace virozi_dedor::filter {

namespace {

// dst[i] += src[i] × k over a contiguous run; every output sample still adds
// its kernel terms in row-major kernel order, one run per term.
__attribute__((target_clones("avx2", "default"))) void axpy(f32* dst, const f32* src, f32 k, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] += src[i] * k;
}

Tensor<f32> kernel3(const std::array<f32, 9>& k) {
  return Tensor<f32>::from_vec_or_fault(std::vector<f32>(k.begin(), k.end()), {3, 3});
}

// The largest full Gaussian kernel built: 16384² floats (1 GiB).
constexpr std::size_t kMaxKernelSide = std::size_t{1} << 14;

void require_positive_radius(std::size_t radius) {
  if (radius == 0) throw ImageError::invalid_parameter("radius", "must be positive");
}

// The side 2r + 1 of a kernel of radius r, limited to `limit`.
std::size_t side(std::size_t radius, std::size_t limit) {
  return radius >= limit / 2 ? limit : std::min(limit, 2 * radius + 1);
}

}  // namespace

namespace {

void check_kernel(const Tensor<f32>& kernel) {
  if (kernel.ndim() != 2) throw ImageError::invalid_kernel("kernel must be 2D");
  if (kernel.shape()[0] % 2 == 0 || kernel.shape()[1] % 2 == 0)
    throw ImageError::invalid_kernel("kernel dimensions must be odd");
}

// Output pixels per block: the block's sums stay in L1 while every kernel
// term passes over them.
constexpr std::size_t kBlock = 512;

// Dimensions of the image being filtered.
struct Dims {
  std::size_t h, w, c;
};

// Adds, into acc (the samples of output row y, pixels x0 to x1 − 1), every
// kernel term in row-major kernel order; neighbours outside the image are
// skipped (zero padding). row(yy) gives the samples of source row yy. A
// kernel as large as the image makes one block cost seconds, so the work is
// counted towards a cancel check per kernel row.
template <class Row>
void correlate_block(Dims d, Row&& row, const Tensor<f32>& kernel, std::size_t y, std::size_t x0, std::size_t x1,
                     f32* acc, base::CancelCounter& cancel) {
  const std::size_t kh = kernel.shape()[0], kw = kernel.shape()[1], ch = kh / 2, cw = kw / 2;
  const f32* k = kernel.raw();
  for (std::size_t m = 0; m < kh; ++m) {
    if (y + m < ch || y + m - ch >= d.h) continue;  // row y + m − ch outside
    cancel.add(kw * (x1 - x0) * d.c);
    const f32* src_row = row(y + m - ch);
    for (std::size_t n = 0; n < kw; ++n) {
      // Columns x whose neighbour x + n − cw lies inside.
      const std::size_t lo = std::max(x0, n < cw ? cw - n : 0);
      const std::size_t hi = std::min(x1, n > cw ? (d.w > n - cw ? d.w - (n - cw) : 0) : d.w);
      if (lo >= hi) continue;
      axpy(acc + (lo - x0) * d.c, src_row + (lo + n - cw) * d.c, k[m * kw + n], (hi - lo) * d.c);
    }
  }
}

// Runs body(y, x0, x1) over the blocks of every output row.
template <class Body>
void for_blocks(Dims d, Body&& body) {
  for (std::size_t y = 0; y < d.h; ++y)
    for (std::size_t x0 = 0; x0 < d.w; x0 += kBlock) body(y, x0, std::min(d.w, x0 + kBlock));
}

// The 8-bit result of correlating the single-precision copy of image with
// each kernel and combining the per-sample sums with `combine`. The copy is
// made row by row into a ring of as many rows as the tallest kernel reaches,
// so it never exists whole.
template <std::size_t K, class Combine>
Image<u8> filter_u8(const Image<u8>& image, const std::array<const Tensor<f32>*, K>& kernels, Combine&& combine) {
  for (const auto* k : kernels) check_kernel(*k);
  const Dims d{image.height(), image.width(), image.channels()};
  std::size_t reach = 0;  // rows above and below
  for (const auto* k : kernels) reach = std::max(reach, k->shape()[0] / 2);
  const std::size_t ring = std::min(d.h, 2 * std::min(reach, d.h) + 1), row_len = d.w * d.c;
  base::require_memory(base::bytes_for(image::sample_count(row_len, ring, 1), sizeof(f32)),
                       "a ring of " + std::to_string(ring) + " filtered rows of " + std::to_string(row_len) + " samples");
  std::vector<f32> rows(image::sample_count(row_len, ring, 1));
  std::vector<std::size_t> held(ring, SIZE_MAX);
  const u8* in = image.samples().data();
  const auto row = [&](std::size_t yy) -> const f32* {
    f32* dst = rows.data() + (yy % ring) * row_len;
    if (held[yy % ring] != yy) {
      held[yy % ring] = yy;
      const u8* src = in + yy * row_len;
      for (std::size_t i = 0; i < row_len; ++i) dst[i] = image::sample_to_f32(src[i]);
    }
    return dst;
  };
  std::vector<u8> out = alloc::buffer<u8>(image.samples().size());
  std::vector<f32> acc(K * kBlock * d.c);
  base::CancelCounter cancel;
  for_blocks(d, [&](std::size_t y, std::size_t x0, std::size_t x1) {
    const std::size_t n = (x1 - x0) * d.c;
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t i = 0; i < K; ++i) correlate_block(d, row, *kernels[i], y, x0, x1, acc.data() + i * kBlock * d.c, cancel);
    u8* dst = out.data() + (y * d.w + x0) * d.c;
    const std::size_t stride = kBlock * d.c;  // between the sums of two kernels
    for (std::size_t i = 0; i < n; ++i) dst[i] = image::sample_to_u8(combine(acc.data(), stride, i));
  });
  return Image<u8>::assemble(std::move(out), d.w, d.h, image.format(), "dimensions unchanged");
}

Image<u8> filter_u8(const Image<u8>& image, const Tensor<f32>& kernel) {
  return filter_u8<1>(image, {&kernel}, [](const f32* acc, std::size_t, std::size_t i) { return acc[i]; });
}

const Tensor<f32>& sharpen_kernel() {
  static const Tensor<f32> k = kernel3({0, -1, 0, -1, 5, -1, 0, -1, 0});
  return k;
}
const Tensor<f32>& sobel_x_kernel() {
  static const Tensor<f32> k = kernel3({-1, 0, 1, -2, 0, 2, -1, 0, 1});
  return k;
}
const Tensor<f32>& sobel_y_kernel() {
  static const Tensor<f32> k = kernel3({-1, -2, -1, 0, 0, 0, 1, 2, 1});
  return k;
}

// The box kernel of a radius, cut to the image: rows and columns farther
// from the centre than the image is long never meet a sample.
Tensor<f32> box_kernel(std::size_t width, std::size_t height, std::size_t radius) {
  require_positive_radius(radius);
  const double n = 2.0 * static_cast<double>(radius) + 1.0;
  const f32 v = 1.0f / static_cast<f32>(n * n);
  const std::size_t rows = side(radius, 2 * height - 1), cols = side(radius, 2 * width - 1);
  base::require_memory(base::bytes_for(base::bytes_for(rows, cols), sizeof(f32)),
                       "a box kernel of " + std::to_string(rows) + " x " + std::to_string(cols) + " samples");
  return Tensor<f32>::from_vec_or_fault(std::vector<f32>(rows * cols, v), {rows, cols});
}

f32 magnitude(const f32* acc, std::size_t stride, std::size_t i) {
  const f32 gx = acc[i], gy = acc[stride + i];
  return std::sqrt(gy * gy + gx * gx);
}

}  // namespace

Image<f32> convolve2d(const Image<f32>& image, const Tensor<f32>& kernel) {
  check_kernel(kernel);
  const Dims d{image.height(), image.width(), image.channels()};
  const f32* in = image.samples().data();
  const auto row = [&](std::size_t yy) { return in + yy * d.w * d.c; };
  std::vector<f32> out = alloc::buffer<f32>(image.samples().size(), 0.0f);
  base::CancelCounter cancel;
  for_blocks(d, [&](std::size_t y, std::size_t x0, std::size_t x1) {
    correlate_block(d, row, kernel, y, x0, x1, out.data() + (y * d.w + x0) * d.c, cancel);
  });
  return Image<f32>::from_raw(std::move(out), image.width(), image.height(), image.format());
}

Tensor<f32> gaussian_kernel(f32 sigma) {
  if (!(sigma > 0.0f)) throw ImageError::invalid_parameter("sigma", "must be positive");
  if (std::isinf(sigma)) throw ImageError::invalid_parameter("sigma", "must be finite");
  const std::size_t r = numeric::saturate_cast<std::size_t>(std::ceil(3.0f * sigma));
  // Every element enters the normalising sum, so the kernel is built whole.
  if (r >= kMaxKernelSide / 2) {
    // The side in double: 2r + 1 may not fit in 64 bits.
    char side[32], sig[32];
    std::snprintf(side, sizeof side, "%.15g", 2.0 * std::ceil(3.0 * static_cast<double>(sigma)) + 1.0);
    std::snprintf(sig, sizeof sig, "%g", static_cast<double>(sigma));
    const std::string what = std::string("a Gaussian kernel of ") + side + " x " + side + " samples (sigma " + sig + ")";
    const std::uint64_t n = r >= UINT64_MAX / 2 ? UINT64_MAX : 2 * r + 1;
    base::require_memory(base::bytes_for(base::bytes_for(n, n), sizeof(f32)), what);
    throw base::MemoryLimit(what + " is larger than the largest kernel built, " + std::to_string(kMaxKernelSide - 1) +
                            " x " + std::to_string(kMaxKernelSide - 1));
  }
  const std::size_t n = 2 * r + 1;
  const std::size_t count = n * n;
  std::vector<f32> values;
  values.reserve(count);
  const f32 two_s2 = (sigma + sigma) * sigma;
  const f32 rf = static_cast<f32>(r);
  f32 sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    base::check_cancel();
    for (std::size_t j = 0; j < n; ++j) {
      const f32 dj = static_cast<f32>(j) - rf, di = static_cast<f32>(i) - rf;
      const f32 v = std::exp(-(dj * dj + di * di) / two_s2);
      values.push_back(v);
      sum += v;
    }
  }
  for (f32& v : values) v /= sum;
  return Tensor<f32>::from_vec_or_fault(std::move(values), {n, n});
}

Image<f32> gaussian_blur(const Image<f32>& image, f32 sigma) { return convolve2d(image, gaussian_kernel(sigma)); }

Image<f32> box_blur(const Image<f32>& image, std::size_t radius) {
  return convolve2d(image, box_kernel(image.width(), image.height(), radius));
}

Image<f32> sharpen(const Image<f32>& image) { return convolve2d(image, sharpen_kernel()); }
Image<f32> sobel_x(const Image<f32>& image) { return convolve2d(image, sobel_x_kernel()); }
Image<f32> sobel_y(const Image<f32>& image) { return convolve2d(image, sobel_y_kernel()); }

Image<f32> sobel(const Image<f32>& image) {
  const Image<f32> gx = sobel_x(image), gy = sobel_y(image);
  const f32* a = gx.samples().data();
  const f32* b = gy.samples().data();
  std::vector<f32> out(gx.samples().size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::sqrt(b[i] * b[i] + a[i] * a[i]);
  return Image<f32>::from_raw(std::move(out), image.width(), image.height(), image.format());
}

Image<u8> gaussian_blur_u8(const Image<u8>& image, f32 sigma) { return filter_u8(image, gaussian_kernel(sigma)); }
Image<u8> box_blur_u8(const Image<u8>& image, std::size_t radius) {
  return filter_u8(image, box_kernel(image.width(), image.height(), radius));
}
Image<u8> sharpen_u8(const Image<u8>& image) { return filter_u8(image, sharpen_kernel()); }
Image<u8> sobel_x_u8(const Image<u8>& image) { return filter_u8(image, sobel_x_kernel()); }
Image<u8> sobel_y_u8(const Image<u8>& image) { return filter_u8(image, sobel_y_kernel()); }
Image<u8> sobel_u8(const Image<u8>& image) {
  return filter_u8<2>(image, {&sobel_x_kernel(), &sobel_y_kernel()}, magnitude);
}

namespace {

constexpr std::size_t kLevels = 256, kCoarse = 16;

// The window histogram of one channel: fine counts per value and coarse
// counts per 16 values, so that a rank query takes at most 32 steps.
struct Window {
  std::uint32_t* fine;
  std::uint32_t* coarse;
  void add(u8 v) { ++fine[v], ++coarse[v >> 4]; }
  void remove(u8 v) { --fine[v], --coarse[v >> 4]; }
  // The value of rank k (0-based) in sorted order.
  u8 rank(std::size_t k) const {
    std::size_t b = 0;
    while (coarse[b] <= k) k -= coarse[b++];
    std::size_t v = b * kCoarse;
    while (fine[v] <= k) k -= fine[v++];
    return static_cast<u8>(v);
  }
};

}  // namespace

namespace {

constexpr std::size_t kHist = kLevels + kCoarse;

// Window height from which whole column histograms are slid instead of
// single samples (a column's samples then outnumber a histogram's entries).
constexpr std::size_t kColumnMode = 15;

// Tall windows: one histogram per column and channel follows the window's rows
// down the image, and the window slides along a row by whole columns, so the
// cost per pixel does not grow with the radius.
void median_by_columns(const u8* in, u8* out, std::size_t h, std::size_t w, std::size_t c, std::size_t ry,
                       std::size_t rx) {
  base::require_memory(base::bytes_for(image::sample_count(w, c, kHist), sizeof(std::uint32_t)),
                       "the median's column histograms of " + std::to_string(w * c) + " columns");
  std::vector<std::uint32_t> cols(image::sample_count(w * c, kHist, 1), 0);
  std::vector<std::uint32_t> hist(c * kHist);
  const auto col = [&](std::size_t x, std::size_t ch) { return cols.data() + (x * c + ch) * kHist; };
  const auto row_into_columns = [&](std::size_t yy, bool add) {
    const u8* p = in + yy * w * c;
    for (std::size_t x = 0; x < w; ++x)
      for (std::size_t ch = 0; ch < c; ++ch) {
        std::uint32_t* hc = col(x, ch);
        const u8 v = p[x * c + ch];
        if (add) ++hc[v], ++hc[kLevels + (v >> 4)];
        else --hc[v], --hc[kLevels + (v >> 4)];
      }
  };
  const auto column_into_window = [&](std::size_t x, bool add) {
    for (std::size_t ch = 0; ch < c; ++ch) {
      const std::uint32_t* hc = col(x, ch);
      std::uint32_t* hw = hist.data() + ch * kHist;
      if (add) for (std::size_t i = 0; i < kHist; ++i) hw[i] += hc[i];
      else for (std::size_t i = 0; i < kHist; ++i) hw[i] -= hc[i];
    }
  };
  for (std::size_t yy = 0; yy <= ry; ++yy) row_into_columns(yy, true);
  base::CancelCounter cancel;
  for (std::size_t y = 0; y < h; ++y) {
    cancel.add(w * c * kHist);
    if (y > 0) {
      if (y + ry < h) row_into_columns(y + ry, true);
      if (y > ry) row_into_columns(y - ry - 1, false);
    }
    const std::size_t rows = std::min(h - 1, y + ry) - (y >= ry ? y - ry : 0) + 1;
    std::fill(hist.begin(), hist.end(), 0);
    for (std::size_t x = 0; x <= rx; ++x) column_into_window(x, true);
    for (std::size_t x = 0; x < w; ++x) {
      if (x > 0) {
        if (x + rx < w) column_into_window(x + rx, true);
        if (x > rx) column_into_window(x - rx - 1, false);
      }
      const std::size_t k = rows * (std::min(w - 1, x + rx) - (x >= rx ? x - rx : 0) + 1) / 2;
      u8* dst = out + (y * w + x) * c;
      for (std::size_t ch = 0; ch < c; ++ch) {
        std::uint32_t* hw = hist.data() + ch * kHist;
        dst[ch] = Window{hw, hw + kLevels}.rank(k);
      }
    }
  }
}

}  // namespace

namespace {

// The 3 × 3 median as a fixed network of byte minima and maxima: with the nine
// samples split into three triples, each sorted into (low, middle, high), the
// median of the nine is the median of (the largest low, the median of the
// middles, the smallest high). Vectors of 16, 32 or 64 bytes run it on as
// many samples at once; plain bytes run it on the image's edges.
//
// A window cut by the image's edge holds six samples (or four at a corner),
// and its median, element 3 of 6 (2 of 4), is element 4 of the nine made by
// adding one 0 and two 255s (two 0s and three 255s), which move it by one
// (two) places; so the same network serves.
//
// The helpers below are always inlined into a function compiled for their
// vector width, so no vector ever crosses a call: the warning about the
// calling convention of wide vectors does not apply (it is given where the
// templates are instantiated, at the end of this file).
#pragma GCC diagnostic ignored "-Wpsabi"
using Bytes16 = u8 __attribute__((vector_size(16)));
using Bytes32 = u8 __attribute__((vector_size(32)));
using Bytes64 = u8 __attribute__((vector_size(64)));

template <class V>
[[gnu::always_inline]] inline V vmin(const V& a, const V& b) {
  return a < b ? a : b;
}
template <class V>
[[gnu::always_inline]] inline V vmax(const V& a, const V& b) {
  return a < b ? b : a;
}
template <class V>
[[gnu::always_inline]] inline V median3(const V& a, const V& b, const V& c) {
  return vmax(vmin(a, b), vmin(vmax(a, b), c));
}

template <class V>
struct Sorted3 {
  V lo, mid, hi;
};

template <class V>
[[gnu::always_inline]] inline Sorted3<V> sort3(const V& a, const V& b, const V& c) {
  const V ab_lo = vmin(a, b), ab_hi = vmax(a, b);
  const V t = vmax(ab_lo, c);
  return {vmin(ab_lo, c), vmin(ab_hi, t), vmax(ab_hi, t)};
}
template <class V>
[[gnu::always_inline]] inline V all_255() {
  V v;
  std::memset(&v, 0xFF, sizeof v);
  return v;
}
// A pair with 0 added, or with 255 added.
template <class V>
[[gnu::always_inline]] inline Sorted3<V> pair_with_0(const V& a, const V& b) {
  return {V{}, vmin(a, b), vmax(a, b)};
}
template <class V>
[[gnu::always_inline]] inline Sorted3<V> pair_with_255(const V& a, const V& b) {
  return {vmin(a, b), vmax(a, b), all_255<V>()};
}

template <class V>
[[gnu::always_inline]] inline V median9(const Sorted3<V>& a, const Sorted3<V>& b, const Sorted3<V>& c) {
  return median3(vmax(a.lo, vmax(b.lo, c.lo)), median3(a.mid, b.mid, c.mid), vmin(a.hi, vmin(b.hi, c.hi)));
}

// The medians of the samples i in [begin, end) of a row (begin >= c, and the
// pixel to the right exists for every i < end), for runs of at least one
// vector. With three rows r0, r1, r2 the window is whole; with two (r2 null)
// it is cut by the top or bottom edge. The last vector overlaps the one
// before it rather than running past `end`.
template <class V>
[[gnu::always_inline]] inline void median3x3_run(const u8* r0, const u8* r1, const u8* r2, u8* out, std::size_t c,
                                                 std::size_t begin, std::size_t end) {
  constexpr std::size_t n = sizeof(V);
  const auto load = [](const u8* p) {
    V v;
    std::memcpy(&v, p, n);
    return v;
  };
  for (std::size_t i = begin; i + n <= end;) {
    const std::size_t l = i - c, r = i + c;
    V m;
    if (r2 != nullptr) {
      m = median9(sort3(load(r0 + l), load(r1 + l), load(r2 + l)), sort3(load(r0 + i), load(r1 + i), load(r2 + i)),
                  sort3(load(r0 + r), load(r1 + r), load(r2 + r)));
    } else {
      m = median9(pair_with_0(load(r0 + l), load(r1 + l)), pair_with_255(load(r0 + i), load(r1 + i)),
                  pair_with_255(load(r0 + r), load(r1 + r)));
    }
    std::memcpy(out + i, &m, n);
    if (i + n == end) break;
    i = std::min(i + n, end - n);
  }
}

// Each takes runs of at least 16 samples.
using Median3x3Run = void (*)(const u8*, const u8*, const u8*, u8*, std::size_t, std::size_t, std::size_t);

__attribute__((target("avx512f,avx512bw"))) void median3x3_avx512(const u8* r0, const u8* r1, const u8* r2, u8* out,
                                                                  std::size_t c, std::size_t begin, std::size_t end) {
  if (end - begin >= sizeof(Bytes64)) median3x3_run<Bytes64>(r0, r1, r2, out, c, begin, end);
  else if (end - begin >= sizeof(Bytes32)) median3x3_run<Bytes32>(r0, r1, r2, out, c, begin, end);
  else median3x3_run<Bytes16>(r0, r1, r2, out, c, begin, end);
}
__attribute__((target("avx2"))) void median3x3_avx2(const u8* r0, const u8* r1, const u8* r2, u8* out, std::size_t c,
                                                    std::size_t begin, std::size_t end) {
  if (end - begin >= sizeof(Bytes32)) median3x3_run<Bytes32>(r0, r1, r2, out, c, begin, end);
  else median3x3_run<Bytes16>(r0, r1, r2, out, c, begin, end);
}
void median3x3_base(const u8* r0, const u8* r1, const u8* r2, u8* out, std::size_t c, std::size_t begin,
                    std::size_t end) {
  median3x3_run<Bytes16>(r0, r1, r2, out, c, begin, end);
}

Median3x3Run median3x3_kernel() {
  static const Median3x3Run pick = [] {
    // The byte minima and maxima of 512-bit vectors are the BW extension's.
    __builtin_cpu_init();
    if (base::cpu::has_avx512f() && __builtin_cpu_supports("avx512bw") != 0) return &median3x3_avx512;
    if (base::cpu::has_avx2()) return &median3x3_avx2;
    return &median3x3_base;
  }();
  return pick;
}

// Radius 1 on an image of at least 3 × 3, row after row: the network on
// vectors along each row, plain bytes at the row's two ends (and along runs
// too short for a vector). Each row is made in a small buffer and appended,
// so the result is written once.
std::vector<u8> median3x3(const u8* in, std::size_t h, std::size_t w, std::size_t c) {
  const Median3x3Run run = median3x3_kernel();
  const std::size_t stride = w * c, begin = c, end = stride - c;
  std::vector<u8> out = alloc::reserved<u8>(h * stride);
  std::vector<u8> row(stride);
  base::CancelCounter cancel;
  for (std::size_t y = 0; y < h; ++y) {
    cancel.add(stride);
    // Rows above and below: r0 and r2 for a whole window; a cut one has r0, r1 only.
    const u8* r0 = in + (y == 0 ? 0 : y - 1) * stride;
    const u8* r1 = in + (y == 0 ? 1 : y) * stride;
    const u8* r2 = y == 0 || y + 1 == h ? nullptr : in + (y + 1) * stride;
    if (y + 1 == h) r0 = in + (y - 1) * stride, r1 = in + y * stride;
    std::size_t done = begin;
    if (end - begin >= sizeof(Bytes16)) {
      run(r0, r1, r2, row.data(), c, begin, end);
      done = end;
    }
    for (std::size_t i = done; i < end; ++i) median3x3_run<u8>(r0, r1, r2, row.data(), c, i, i + 1);
    for (std::size_t ch = 0; ch < c; ++ch) {
      // The first and last pixel: their window lacks a column, which a triple
      // (0, 255, 255) stands in for; corners lack a row too.
      for (const std::size_t x : {std::size_t{0}, w - 1}) {
        const std::size_t a = x == 0 ? ch : x * c + ch, b = x == 0 ? c + ch : (x - 1) * c + ch;
        const Sorted3<u8> fill{0, 255, 255};
        if (r2 != nullptr)
          row[a] = median9(sort3(r0[a], r1[a], r2[a]), sort3(r0[b], r1[b], r2[b]), fill);
        else
          row[a] = median9(pair_with_0(r0[a], r1[a]), pair_with_255(r0[b], r1[b]), fill);
      }
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// Radius 2 on an image of at least 5 × 5: a selection network on vectors
// along each row. Each row first sorts the five samples above and below every
// position (the columns of the windows), which neighbouring windows share;
// then each window merges its five sorted columns, pruned to the comparisons
// that reach the middle element (odd-even merges of columns (0, 1) and of
// 2 with (3, 4), then of the two; checked on every sorted 0-1 input, which
// covers all inputs of a comparator network). The outermost two rows and
// columns, whose windows are cut by the edge, take the plain selection.
enum class Keep : std::uint8_t { Both, Min, Max };
struct Exchange {
  std::uint8_t lo, hi;  // slots receiving the minimum and the maximum
  Keep keep;            // which of the two later steps read
};
// Slot 5d + j holds the sample of rank j in column d of the window.
constexpr Exchange kMedian25[] = {
    {0, 5, Keep::Both}, {4, 9, Keep::Both}, {4, 5, Keep::Both}, {2, 7, Keep::Both}, {2, 4, Keep::Both},
    {7, 5, Keep::Both}, {1, 6, Keep::Both}, {3, 8, Keep::Both}, {3, 6, Keep::Both}, {1, 2, Keep::Both},
    {3, 4, Keep::Both}, {6, 7, Keep::Both}, {8, 5, Keep::Both}, {15, 20, Keep::Both}, {19, 24, Keep::Both},
    {19, 20, Keep::Both}, {17, 22, Keep::Both}, {17, 19, Keep::Both}, {22, 20, Keep::Both}, {16, 21, Keep::Both},
    {18, 23, Keep::Both}, {18, 21, Keep::Both}, {16, 17, Keep::Both}, {18, 19, Keep::Both}, {21, 22, Keep::Both},
    {23, 20, Keep::Both}, {10, 15, Keep::Both}, {20, 15, Keep::Both}, {14, 19, Keep::Both}, {14, 20, Keep::Both},
    {19, 15, Keep::Both}, {12, 17, Keep::Both}, {22, 17, Keep::Both}, {12, 14, Keep::Both}, {22, 20, Keep::Both},
    {17, 19, Keep::Both}, {11, 16, Keep::Both}, {24, 16, Keep::Both}, {21, 24, Keep::Both}, {13, 18, Keep::Both},
    {23, 18, Keep::Both}, {13, 21, Keep::Both}, {23, 24, Keep::Both}, {18, 16, Keep::Both}, {11, 12, Keep::Both},
    {13, 14, Keep::Both}, {21, 22, Keep::Both}, {23, 20, Keep::Both}, {24, 17, Keep::Both}, {18, 19, Keep::Both},
    {16, 15, Keep::Min}, {0, 10, Keep::Max}, {5, 20, Keep::Min}, {5, 10, Keep::Max}, {4, 14, Keep::Max},
    {19, 14, Keep::Min}, {19, 10, Keep::Min}, {2, 12, Keep::Max}, {17, 12, Keep::Min}, {7, 22, Keep::Min},
    {7, 17, Keep::Max}, {17, 19, Keep::Max}, {1, 11, Keep::Max}, {9, 24, Keep::Min}, {9, 11, Keep::Max},
    {6, 21, Keep::Max}, {16, 21, Keep::Min}, {16, 11, Keep::Min}, {3, 13, Keep::Max}, {18, 13, Keep::Min},
    {8, 23, Keep::Min}, {8, 18, Keep::Max}, {18, 16, Keep::Min}, {18, 19, Keep::Max}};
constexpr std::size_t kMedian25Slot = 19;
constexpr std::uint8_t kSort5[9][2] = {{0, 1}, {2, 3}, {0, 2}, {1, 3}, {1, 2}, {0, 4}, {2, 4}, {1, 2}, {3, 4}};

template <class V, std::size_t I>
[[gnu::always_inline]] inline void median25_step(V* v) {
  constexpr Exchange e = kMedian25[I];
  if constexpr (e.keep != Keep::Max) {
    const V lo = vmin(v[e.lo], v[e.hi]);
    if constexpr (e.keep != Keep::Min) v[e.hi] = vmax(v[e.lo], v[e.hi]);
    v[e.lo] = lo;
  } else {
    v[e.hi] = vmax(v[e.lo], v[e.hi]);
  }
}

template <class V, std::size_t... I>
[[gnu::always_inline]] inline void median25_steps(V* v, std::index_sequence<I...>) {
  (median25_step<V, I>(v), ...);
}
// Steps first through first + count − 1.
template <class V, std::size_t first, std::size_t... I>
[[gnu::always_inline]] inline void median25_steps_from(V* v, std::index_sequence<I...>) {
  (median25_step<V, first + I>(v), ...);
}
// The steps merging columns 0 and 1 come first, then those merging 3 and 4,
// then those that bring in column 2: loading each column just before its
// first step keeps fewer vectors live at once.
constexpr std::size_t kMedian25Merge34 = 13, kMedian25Column2 = 26;

template <class V>
[[gnu::always_inline]] inline V load_bytes(const u8* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Sorts the samples of rows r[0] … r[4] at each position in [begin, end)
// into the rows s[0] … s[4]; runs of at least one vector, the last vector
// overlapping the one before it.
template <class V>
[[gnu::always_inline]] inline void sort5_run(const u8* const* r, u8* const* s, std::size_t begin, std::size_t end) {
  constexpr std::size_t n = sizeof(V);
  for (std::size_t i = begin; i + n <= end;) {
    V v[5];
#pragma GCC unroll 5
    for (std::size_t j = 0; j < 5; ++j) v[j] = load_bytes<V>(r[j] + i);
#pragma GCC unroll 9
    for (const auto& e : kSort5) {
      const V lo = vmin(v[e[0]], v[e[1]]);
      v[e[1]] = vmax(v[e[0]], v[e[1]]);
      v[e[0]] = lo;
    }
#pragma GCC unroll 5
    for (std::size_t j = 0; j < 5; ++j) std::memcpy(s[j] + i, &v[j], n);
    if (i + n == end) break;
    i = std::min(i + n, end - n);
  }
}

// Slots 5d … 5d + 4: the sorted column at sample `at`.
template <class V, std::size_t d>
[[gnu::always_inline]] inline void load_column(V* v, u8* const* s, std::size_t at) {
#pragma GCC unroll 5
  for (std::size_t j = 0; j < 5; ++j) v[5 * d + j] = load_bytes<V>(s[j] + at);
}

// The medians of the samples i in [begin, end) of a row from the sorted
// columns s[0] … s[4] (columns of neighbouring pixels c samples apart).
template <class V>
[[gnu::always_inline]] inline void median25_run(u8* const* s, u8* out, std::size_t c, std::size_t begin,
                                                std::size_t end) {
  constexpr std::size_t n = sizeof(V);
  for (std::size_t i = begin; i + n <= end;) {
    V v[25];
    load_column<V, 0>(v, s, i - 2 * c), load_column<V, 1>(v, s, i - c);
    median25_steps_from<V, 0>(v, std::make_index_sequence<kMedian25Merge34>());
    load_column<V, 3>(v, s, i + c), load_column<V, 4>(v, s, i + 2 * c);
    median25_steps_from<V, kMedian25Merge34>(v, std::make_index_sequence<kMedian25Column2 - kMedian25Merge34>());
    load_column<V, 2>(v, s, i);
    median25_steps_from<V, kMedian25Column2>(v, std::make_index_sequence<std::size(kMedian25) - kMedian25Column2>());
    std::memcpy(out + i, &v[kMedian25Slot], n);
    if (i + n == end) break;
    i = std::min(i + n, end - n);
  }
}

// Both passes with the widest vector that fits each run (bytes one at a time
// below the narrowest).
template <class V, class... Narrower>
[[gnu::always_inline]] inline void sort5_widest(const u8* const* r, u8* const* s, std::size_t end) {
  if (end >= sizeof(V)) sort5_run<V>(r, s, 0, end);
  else if constexpr (sizeof...(Narrower) > 0) sort5_widest<Narrower...>(r, s, end);
  else sort5_run<u8>(r, s, 0, end);
}
template <class V, class... Narrower>
[[gnu::always_inline]] inline void median25_widest(u8* const* s, u8* out, std::size_t c, std::size_t begin,
                                                   std::size_t end) {
  if (end - begin >= sizeof(V)) median25_run<V>(s, out, c, begin, end);
  else if constexpr (sizeof...(Narrower) > 0) median25_widest<Narrower...>(s, out, c, begin, end);
  else median25_run<u8>(s, out, c, begin, end);
}
template <class... Vs>
[[gnu::always_inline]] inline void median5x5_widest(const u8* const* r, u8* const* s, u8* out, std::size_t c,
                                                    std::size_t stride) {
  sort5_widest<Vs...>(r, s, stride);
  median25_widest<Vs...>(s, out, c, 2 * c, stride - 2 * c);
}

using Median5x5Row = void (*)(const u8* const*, u8* const*, u8*, std::size_t, std::size_t);

__attribute__((target("avx512f,avx512bw"))) void median5x5_avx512(const u8* const* r, u8* const* s, u8* out,
                                                                  std::size_t c, std::size_t stride) {
  median5x5_widest<Bytes64, Bytes32, Bytes16>(r, s, out, c, stride);
}
__attribute__((target("avx2"))) void median5x5_avx2(const u8* const* r, u8* const* s, u8* out, std::size_t c,
                                                    std::size_t stride) {
  median5x5_widest<Bytes32, Bytes16>(r, s, out, c, stride);
}
void median5x5_base(const u8* const* r, u8* const* s, u8* out, std::size_t c, std::size_t stride) {
  median5x5_widest<Bytes16>(r, s, out, c, stride);
}

Median5x5Row median5x5_kernel() {
  static const Median5x5Row pick = [] {
    __builtin_cpu_init();
    if (base::cpu::has_avx512f() && __builtin_cpu_supports("avx512bw") != 0) return &median5x5_avx512;
    if (base::cpu::has_avx2()) return &median5x5_avx2;
    return &median5x5_base;
  }();
  return pick;
}

// The pixel at column x in {0, 1, w − 2, w − 1} of a row whose window rows
// r[0] … r[4] are whole: the network on single bytes, the missing columns
// standing in as padding. With m samples in the window, p zeros and 25 − m − p
// 255s put its element m/2 at 12 when p = 12 − m/2: one missing column
// (m = 20) is the column (0, 0, 255, 255, 255), two (m = 15) are a column of
// 0s and one of 255s.
void median5x5_side(const u8* const* r, u8* dst, std::size_t w, std::size_t c, std::size_t x) {
  for (std::size_t ch = 0; ch < c; ++ch) {
    u8 v[25];
    int missing = 0;
    for (std::size_t d = 0; d < 5; ++d) {
      u8* col = v + 5 * d;
      if (x + d < 2 || x + d - 2 >= w) {
        ++missing;
        continue;
      }
      for (std::size_t j = 0; j < 5; ++j) col[j] = r[j][(x + d - 2) * c + ch];
      for (const auto& e : kSort5) {
        const u8 lo = vmin(col[e[0]], col[e[1]]);
        col[e[1]] = vmax(col[e[0]], col[e[1]]);
        col[e[0]] = lo;
      }
    }
    // The missing columns, in the order they stand: d = 0, 1 on the left, 3, 4 on the right.
    static constexpr u8 kOne[5] = {0, 0, 255, 255, 255}, kLow[5] = {0, 0, 0, 0, 0},
                        kHigh[5] = {255, 255, 255, 255, 255};
    const bool left = x < 2;
    int seen = 0;
    for (std::size_t d = 0; d < 5; ++d) {
      if (!(x + d < 2 || x + d - 2 >= w)) continue;
      const u8* pad = missing == 1 ? kOne : (seen++ == 0) == left ? kLow : kHigh;
      std::memcpy(v + 5 * d, pad, 5);
    }
    median25_steps(v, std::make_index_sequence<std::size(kMedian25)>());
    dst[x * c + ch] = v[kMedian25Slot];
  }
}

void median_by_bytes(const u8* in, u8* out, std::size_t h, std::size_t w, std::size_t c, std::size_t ry,
                     std::size_t rx, std::size_t y_begin, std::size_t y_end);

std::vector<u8> median5x5(const u8* in, std::size_t h, std::size_t w, std::size_t c) {
  const Median5x5Row run = median5x5_kernel();
  const std::size_t stride = w * c;
  std::vector<u8> out = alloc::buffer<u8>(h * stride);
  std::vector<u8> sorted(5 * stride);
  u8* const s[5] = {sorted.data(), sorted.data() + stride, sorted.data() + 2 * stride, sorted.data() + 3 * stride,
                    sorted.data() + 4 * stride};
  base::CancelCounter cancel;
  for (std::size_t y = 2; y + 2 < h; ++y) {
    cancel.add(stride * 16);
    u8* dst = out.data() + y * stride;
    const u8* const r[5] = {in + (y - 2) * stride, in + (y - 1) * stride, in + y * stride, in + (y + 1) * stride,
                            in + (y + 2) * stride};
    run(r, s, dst, c, stride);
    for (const std::size_t x : {std::size_t{0}, std::size_t{1}, w - 2, w - 1}) median5x5_side(r, dst, w, c, x);
  }
  // The two rows at the top and at the bottom, whose windows lack rows.
  median_by_bytes(in, out.data(), h, w, c, 2, 2, 0, 2);
  median_by_bytes(in, out.data(), h, w, c, 2, 2, h - 2, h);
  return out;
}

// Windows of at most 255 samples (radius up to 7 on every side): every count
// fits in a byte. One histogram per column (of every channel) follows the
// window's rows down the image; along a row the window's histogram takes in
// the entering column and gives back the leaving one, a few vector adds per
// pixel whatever the radius. A histogram holds 256 fine counts, then 16
// coarse counts (one per 16 values) padded to a whole 64-byte block, so that
// the rank query reads the coarse block and one row of 16 fine counts.
constexpr std::size_t kByteWindow = 255;
constexpr std::size_t kHistBytes = 320;
constexpr std::uint64_t kByteHistogramsMax = std::uint64_t{256} << 20;

// The running sums of 16 byte counts whose total fits in a byte.
[[gnu::always_inline]] inline __m128i prefix16(__m128i v) {
  v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
  v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
  v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
  return _mm_add_epi8(v, _mm_slli_si128(v, 8));
}

// The first byte of `sums` above k (k < 255, and the last byte is above k).
[[gnu::always_inline]] inline unsigned first_above(__m128i sums, unsigned k) {
  const __m128i bound = _mm_set1_epi8(static_cast<char>(k + 1));
  const __m128i reached = _mm_cmpeq_epi8(_mm_max_epu8(sums, bound), sums);
  return static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(_mm_movemask_epi8(reached))));
}

// The value of rank k (0-based) in the histogram at `hist` (16-byte aligned).
[[gnu::always_inline]] inline u8 rank_in_bytes(const u8* hist, unsigned k) {
  const __m128i coarse = _mm_load_si128(reinterpret_cast<const __m128i*>(hist + kLevels));
  const __m128i sums = prefix16(coarse);
  const unsigned b = first_above(sums, k);
  alignas(16) u8 before[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(before), _mm_sub_epi8(sums, coarse));
  const __m128i fine = _mm_load_si128(reinterpret_cast<const __m128i*>(hist + b * kCoarse));
  return static_cast<u8>(b * kCoarse + first_above(prefix16(fine), k - before[b]));
}

// The medians of rows y_begin … y_end − 1 for windows of at most kByteWindow
// samples. `cols` holds w·c zeroed histograms, `win` one, both 64-byte aligned.
template <class V>
[[gnu::always_inline]] inline void median_bytes(const u8* in, u8* out, std::size_t h, std::size_t w, std::size_t c,
                                                std::size_t ry, std::size_t rx, std::size_t y_begin,
                                                std::size_t y_end, u8* cols, u8* win) {
  constexpr std::size_t n = kHistBytes / sizeof(V);
  const std::size_t row = w * c;
  const auto row_into_columns = [&](std::size_t yy, bool add) {
    const u8* p = in + yy * row;
    for (std::size_t i = 0; i < row; ++i) {
      u8* hc = cols + i * kHistBytes;
      const u8 v = p[i];
      if (add) ++hc[v], ++hc[kLevels + (v >> 4)];
      else --hc[v], --hc[kLevels + (v >> 4)];
    }
  };
  // Counts stay within 0 … 255, so byte arithmetic that wraps is exact.
  for (std::size_t yy = y_begin >= ry ? y_begin - ry : 0; yy <= std::min(h - 1, y_begin + ry); ++yy)
    row_into_columns(yy, true);
  base::CancelCounter cancel;
  for (std::size_t y = y_begin; y < y_end; ++y) {
    cancel.add(row * 8);
    if (y > y_begin) {
      if (y + ry < h) row_into_columns(y + ry, true);
      if (y > ry) row_into_columns(y - ry - 1, false);
    }
    const std::size_t rows = std::min(h - 1, y + ry) - (y >= ry ? y - ry : 0) + 1;
    for (std::size_t ch = 0; ch < c; ++ch) {
      const auto col = [&](std::size_t x) { return cols + (x * c + ch) * kHistBytes; };
      V acc[n] = {};
      for (std::size_t x = 0; x <= rx; ++x)
#pragma GCC unroll 32
        for (std::size_t i = 0; i < n; ++i) acc[i] += load_bytes<V>(col(x) + i * sizeof(V));
      u8* dst = out + y * row + ch;
      for (std::size_t x = 0; x < w; ++x) {
        if (x > rx && x + rx < w) {
          const u8 *a = col(x + rx), *d = col(x - rx - 1);
#pragma GCC unroll 32
          for (std::size_t i = 0; i < n; ++i) acc[i] += load_bytes<V>(a + i * sizeof(V)) - load_bytes<V>(d + i * sizeof(V));
        } else if (x > 0 && x + rx < w) {
          const u8* a = col(x + rx);
#pragma GCC unroll 32
          for (std::size_t i = 0; i < n; ++i) acc[i] += load_bytes<V>(a + i * sizeof(V));
        } else if (x > rx) {
          const u8* d = col(x - rx - 1);
#pragma GCC unroll 32
          for (std::size_t i = 0; i < n; ++i) acc[i] -= load_bytes<V>(d + i * sizeof(V));
        }
#pragma GCC unroll 32
        for (std::size_t i = 0; i < n; ++i) std::memcpy(win + i * sizeof(V), &acc[i], sizeof(V));
        const std::size_t span = std::min(w - 1, x + rx) - (x >= rx ? x - rx : 0) + 1;
        dst[x * c] = rank_in_bytes(win, static_cast<unsigned>(rows * span / 2));
      }
    }
  }
}

using MedianBytes = void (*)(const u8*, u8*, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t,
                             std::size_t, std::size_t, u8*, u8*);

__attribute__((target("avx512f,avx512bw"))) void median_bytes_avx512(const u8* in, u8* out, std::size_t h,
                                                                     std::size_t w, std::size_t c, std::size_t ry,
                                                                     std::size_t rx, std::size_t y_begin,
                                                                     std::size_t y_end, u8* cols, u8* win) {
  median_bytes<Bytes64>(in, out, h, w, c, ry, rx, y_begin, y_end, cols, win);
}
__attribute__((target("avx2"))) void median_bytes_avx2(const u8* in, u8* out, std::size_t h, std::size_t w,
                                                       std::size_t c, std::size_t ry, std::size_t rx,
                                                       std::size_t y_begin, std::size_t y_end, u8* cols, u8* win) {
  median_bytes<Bytes32>(in, out, h, w, c, ry, rx, y_begin, y_end, cols, win);
}
void median_bytes_base(const u8* in, u8* out, std::size_t h, std::size_t w, std::size_t c, std::size_t ry,
                       std::size_t rx, std::size_t y_begin, std::size_t y_end, u8* cols, u8* win) {
  median_bytes<Bytes16>(in, out, h, w, c, ry, rx, y_begin, y_end, cols, win);
}

MedianBytes median_bytes_kernel() {
  static const MedianBytes pick = [] {
    __builtin_cpu_init();
    if (base::cpu::has_avx512f() && __builtin_cpu_supports("avx512bw") != 0) return &median_bytes_avx512;
    if (base::cpu::has_avx2()) return &median_bytes_avx2;
    return &median_bytes_base;
  }();
  return pick;
}

// 64-byte aligned zeroed storage for `bytes` bytes.
struct AlignedBytes {
  explicit AlignedBytes(std::size_t bytes) : raw(bytes + 64, 0) {}
  u8* data() {
    const auto p = reinterpret_cast<std::uintptr_t>(raw.data());
    return raw.data() + ((64 - p % 64) % 64);
  }
  std::vector<u8> raw;
};

// Rows y_begin … y_end − 1 of `out` from one window histogram per channel,
// slid along each row by adding and removing single samples.
void median_by_samples(const u8* in, u8* out, std::size_t h, std::size_t w, std::size_t c, std::size_t ry,
                       std::size_t rx, std::size_t y_begin, std::size_t y_end) {
  std::vector<std::uint32_t> counts(c * (kLevels + kCoarse));
  std::vector<Window> win(c);
  for (std::size_t ch = 0; ch < c; ++ch)
    win[ch] = Window{counts.data() + ch * kLevels, counts.data() + c * kLevels + ch * kCoarse};
  base::CancelCounter cancel;
  for (std::size_t y = y_begin; y < y_end; ++y) {
    const std::size_t y0 = y >= ry ? y - ry : 0, y1 = std::min(h - 1, y + ry);
    const std::size_t rows = y1 - y0 + 1;
    std::fill(counts.begin(), counts.end(), 0);
    const auto column = [&](std::size_t x, bool add) {
      for (std::size_t yy = y0; yy <= y1; ++yy) {
        const u8* p = in + (yy * w + x) * c;
        for (std::size_t ch = 0; ch < c; ++ch) add ? win[ch].add(p[ch]) : win[ch].remove(p[ch]);
      }
    };
    for (std::size_t x = 0; x <= rx; ++x) column(x, true);
    for (std::size_t x = 0; x < w; ++x) {
      if (x % 1024 == 0) cancel.add(1024 * c * (2 * rows + kLevels / 8));
      if (x > 0) {
        if (x + rx < w) column(x + rx, true);
        if (x > rx) column(x - rx - 1, false);
      }
      const std::size_t x0 = x >= rx ? x - rx : 0, x1 = std::min(w - 1, x + rx);
      const std::size_t k = rows * (x1 - x0 + 1) / 2;
      u8* dst = out + (y * w + x) * c;
      for (std::size_t ch = 0; ch < c; ++ch) dst[ch] = win[ch].rank(k);
    }
  }
}

// Rows y_begin … y_end − 1 of `out` (the whole image's samples).
void median_by_bytes(const u8* in, u8* out, std::size_t h, std::size_t w, std::size_t c, std::size_t ry,
                     std::size_t rx, std::size_t y_begin, std::size_t y_end) {
  const std::size_t columns = image::sample_count(w, c, 1);
  // A histogram per column costs 320 bytes per sample of a row: rows of
  // millions of samples take the window of single samples instead.
  if (base::bytes_for(columns, kHistBytes) > kByteHistogramsMax) {
    median_by_samples(in, out, h, w, c, ry, rx, y_begin, y_end);
    return;
  }
  AlignedBytes cols(columns * kHistBytes), win(kHistBytes);
  median_bytes_kernel()(in, out, h, w, c, ry, rx, y_begin, y_end, cols.data(), win.data());
}

}  // namespace

Image<u8> median_filter(const Image<u8>& image, std::size_t radius) {
  require_positive_radius(radius);
  const std::size_t h = image.height(), w = image.width(), c = image.channels();
  // Offsets beyond the image's extent never hold a sample.
  const std::size_t ry = std::min(radius, h - 1), rx = std::min(radius, w - 1);
  const u8* in = image.samples().data();
  if (ry == 1 && rx == 1 && h >= 3 && w >= 3)
    return Image<u8>::from_raw(median3x3(in, h, w, c), w, h, image.format());
  if (ry == 2 && rx == 2 && h >= 5 && w >= 5)
    return Image<u8>::from_raw(median5x5(in, h, w, c), w, h, image.format());
  if ((2 * ry + 1) * (2 * rx + 1) <= kByteWindow) {
    std::vector<u8> out = alloc::buffer<u8>(image.samples().size());
    median_by_bytes(in, out.data(), h, w, c, ry, rx, 0, h);
    return Image<u8>::from_raw(std::move(out), w, h, image.format());
  }
  std::vector<u8> out = alloc::buffer<u8>(image.samples().size());
  if (2 * ry + 1 > kColumnMode) {
    median_by_columns(in, out.data(), h, w, c, ry, rx);
    return Image<u8>::from_raw(std::move(out), w, h, image.format());
  }
  median_by_samples(in, out.data(), h, w, c, ry, rx, 0, h);
  return Image<u8>::from_raw(std::move(out), w, h, image.format());
}

}  // namespace virozi_dedor::filter
