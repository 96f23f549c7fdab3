#include "virozi_dedor/lanczos.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "virozi_dedor/internal/alloc.hpp"
#include "virozi_dedor/numeric.hpp"

namespace virozi_dedor::lanczos {

namespace {

constexpr f32 kPi = 3.14159265358979323846f;
constexpr f32 kTiny = 1e-12f;

// The taps of one output position: source indices first..first+weights.size()-1
// with their normalised weights (none when the weights sum to about zero).
struct Taps {
  std::size_t first = 0;
  std::vector<f32> weights;
};

// One tap list per output position along an axis of `src_len` samples.
std::vector<Taps> plan(std::size_t src_len, std::size_t out_len, std::size_t a) {
  // A position has at most 2a taps, and never more than the axis has samples.
  const std::uint64_t per = a > src_len / 2 ? src_len : 2 * a;
  base::require_memory(base::bytes_for(out_len, sizeof(Taps) + per * sizeof(f32)),
                       "the Lanczos taps of " + std::to_string(out_len) + " positions x " + std::to_string(per) +
                           " samples");
  std::vector<Taps> taps(out_len);
  base::CancelCounter cancel;
  const f32 src_f = static_cast<f32>(src_len), out_f = static_cast<f32>(out_len);
  for (std::size_t j = 0; j < out_len; ++j) {
    cancel.add(per + 1);
    const f32 centre = (static_cast<f32>(j) + 0.5f) * src_f / out_f - 0.5f;
    // The anchor stays on a source index, so positions near the far edge of
    // any long axis still reach their taps.
    const std::size_t base = std::min(numeric::saturate_cast<std::size_t>(std::floor(centre)), src_len - 1);
    if (a == 0) continue;
    const std::size_t lo = base + 1 >= a ? base + 1 - a : 0;
    const std::size_t hi = std::min(src_len - 1, src_len - 1 - base < a ? src_len - 1 : base + a);
    Taps& t = taps[j];
    t.weights.reserve(std::min(2 * std::min(a, src_len), hi - lo + 1));
    f32 sum = 0.0f;
    for (std::size_t k = lo; k <= hi; ++k) {
      const f32 w = lanczos_kernel(centre - static_cast<f32>(k), a);
      t.weights.push_back(w);
      sum += w;
    }
    if (!(std::fabs(sum) > kTiny)) {
      t.weights.clear();
      continue;
    }
    t.first = lo;
    for (f32& w : t.weights) w = w / sum;
  }
  return taps;
}

// dst[i] += src[i] × w for n samples: contiguous, so the compiler vectorises it
// (each sample's sum still takes its taps in order).
__attribute__((target_clones("avx2", "default"))) void axpy(f32* dst, const f32* src, f32 w, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] += src[i] * w;
}

// The row pass of one source row into dst (zeroed, new_w × C samples).
template <std::size_t C>
void row_pass(const f32* src, f32* dst, std::size_t new_w, std::size_t c, const std::vector<Taps>& taps) {
  const std::size_t cc = C == 0 ? c : C;
  for (std::size_t j = 0; j < new_w; ++j) {
    const Taps& t = taps[j];
    const f32* s = src + t.first * cc;
    f32* d = dst + j * cc;
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const f32 wt = t.weights[k];
      for (std::size_t ch = 0; ch < cc; ++ch) d[ch] += s[k * cc + ch] * wt;
    }
  }
}

// Both passes over samples of type S. Each finished output row of floats is
// taken from emit.row(i), which gives it zeroed, and handed back by
// emit.done(i). The rows of the first pass are made when an output row first
// needs them and kept in a ring of as many rows as an output row has taps:
// the taps of successive output rows only move down, so each is made once,
// and the intermediate image never exists whole.
template <class S, class Load, class Emit>
void resample(const S* in, std::size_t w, std::size_t h, std::size_t c, std::size_t new_width,
              std::size_t new_height, std::size_t a, Load load, Emit& emit) {
  const auto col_taps = plan(w, new_width, a);
  const auto row_taps = plan(h, new_height, a);
  std::size_t ring = 1;
  for (const Taps& t : row_taps) ring = std::max(ring, t.weights.size());
  const std::size_t row = image::sample_count(new_width, 1, c);
  base::require_memory(base::bytes_for(image::sample_count(row, ring, 1), sizeof(f32)),
                       "a ring of " + std::to_string(ring) + " resampled rows of " + std::to_string(row) + " samples");
  std::vector<f32> mid(image::sample_count(row, ring, 1));
  std::vector<std::size_t> held(ring, SIZE_MAX);  // the source row each slot holds
  // Each source row is loaded once, not once per tap that reads it.
  std::vector<f32> source(w * c);
  base::CancelCounter cancel;
  const auto mid_row = [&](std::size_t k) {
    f32* dst = mid.data() + (k % ring) * row;
    if (held[k % ring] == k) return dst;
    cancel.add(source.size() + row);  // a row pass
    held[k % ring] = k;
    std::fill(dst, dst + row, 0.0f);
    const S* src = in + k * w * c;
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = load(src[i]);
    switch (c) {
      case 1: row_pass<1>(source.data(), dst, new_width, c, col_taps); break;
      case 3: row_pass<3>(source.data(), dst, new_width, c, col_taps); break;
      case 4: row_pass<4>(source.data(), dst, new_width, c, col_taps); break;
      default: row_pass<0>(source.data(), dst, new_width, c, col_taps); break;
    }
    return dst;
  };
  for (std::size_t i = 0; i < new_height; ++i) {
    f32* out = emit.row(i);
    const Taps& t = row_taps[i];
    cancel.add(row * t.weights.size() + 1);
    for (std::size_t k = 0; k < t.weights.size(); ++k) axpy(out, mid_row(t.first + k), t.weights[k], row);
    emit.done(i);
  }
}

}  // namespace

f32 lanczos_kernel(f32 x, std::size_t a) {
  const f32 af = static_cast<f32>(a);
  if (std::fabs(x) < kTiny) return 1.0f;
  if (std::fabs(x) >= af) return 0.0f;
  const f32 px = x * kPi;
  const f32 pxa = px / af;
  return (std::sin(px) / px) * (std::sin(pxa) / pxa);
}

Image<f32> resize_lanczos(const Image<f32>& image, std::size_t new_width, std::size_t new_height, std::size_t a) {
  if (new_width == 0 || new_height == 0) throw ImageError::invalid_dimensions(new_width, new_height);
  const std::size_t c = image.channels(), row = new_width * c;
  base::require_memory(base::bytes_for(image::sample_count(new_width, new_height, c), sizeof(f32)),
                       "a resized image of " + std::to_string(new_width) + " x " + std::to_string(new_height) +
                           " pixels");
  std::vector<f32> out = alloc::buffer<f32>(image::sample_count(new_width, new_height, c), 0.0f);
  struct {
    f32* out;
    std::size_t length;
    f32* row(std::size_t i) const { return out + i * length; }
    void done(std::size_t) const {}
  } emit{out.data(), row};
  resample(image.samples().data(), image.width(), image.height(), c, new_width, new_height, a,
           [](f32 v) { return v; }, emit);
  return Image<f32>::from_raw(std::move(out), new_width, new_height, image.format());
}

Image<image::u8> resize_lanczos_u8(const Image<image::u8>& image, std::size_t new_width, std::size_t new_height,
                                   std::size_t a) {
  using image::u8;
  if (new_width == 0 || new_height == 0) throw ImageError::invalid_dimensions(new_width, new_height);
  const std::size_t c = image.channels(), row = new_width * c;
  base::require_memory(image::sample_count(new_width, new_height, c),
                       "a resized image of " + std::to_string(new_width) + " x " + std::to_string(new_height) +
                           " pixels");
  std::vector<u8> out = alloc::buffer<u8>(image::sample_count(new_width, new_height, c));
  // One output row of sums at a time, converted as it is finished.
  struct {
    std::vector<f32> sums;
    u8* out;
    f32* row(std::size_t) {
      std::fill(sums.begin(), sums.end(), 0.0f);
      return sums.data();
    }
    void done(std::size_t i) {
      u8* dst = out + i * sums.size();
      for (std::size_t k = 0; k < sums.size(); ++k) dst[k] = image::sample_to_u8(sums[k]);
    }
  } emit{std::vector<f32>(row), out.data()};
  resample(image.samples().data(), image.width(), image.height(), c, new_width, new_height, a,
           [](u8 v) { return image::sample_to_f32(v); }, emit);
  return Image<u8>::from_raw(std::move(out), new_width, new_height, image.format());
}

}  // namespace virozi_dedor::lanczos
