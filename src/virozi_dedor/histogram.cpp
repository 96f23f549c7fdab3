/*
 * Turns the interleaved samples of an 8-bit image into per-channel counts, running sums and an
 * equalised copy. Equalising chains the other steps: the counts are summed along each row, a
 * 256-entry table per channel is derived from the sums, and the samples are then mapped through
 * those tables. Counts and sums share one layout, channel * 256 + value, so the table code can
 * walk a channel as one contiguous row.
 */
#include "virozi_dedor/histogram.hpp"

#include <algorithm>
#include <array>

#include "base/cancel.hpp"
#include "base/fault.hpp"
#include "virozi_dedor/numeric.hpp"
#include "virozi_dedor/internal/alloc.hpp"

namespace virozi_dedor::histogram {

namespace {

constexpr std::size_t kLevels = 256;
// Samples (or pixels) per cancel check of the passes over the whole image.
constexpr std::size_t kBlock = std::size_t{1} << 20;

// Counts of channel c at counts[c * 256 + v]. Single-channel images count
// into four interleaved tables so that runs of equal values do not serialise
// on one counter.
std::vector<u32> count(const Image<u8>& image) {
  const std::size_t c = image.channels();
  const auto s = image.samples();
  std::vector<u32> counts(c * kLevels, 0);
  if (c == 1) {
    std::vector<u32> part(4 * kLevels, 0);
    // Blocks of samples between cancel checks (a multiple of four).
    for (std::size_t i0 = 0; i0 < s.size(); i0 += kBlock) {
      base::check_cancel();
      const std::size_t end = std::min(s.size(), i0 + kBlock);
      std::size_t i = i0;
      for (; i + 4 <= end; i += 4) {
        ++part[s[i]];
        ++part[kLevels + s[i + 1]];
        ++part[2 * kLevels + s[i + 2]];
        ++part[3 * kLevels + s[i + 3]];
      }
      // Only the last block can leave one to three samples over; they go to the first table, which
      // the final sum includes like the others.
      for (; i < end; ++i) ++part[s[i]];
    }
    for (std::size_t v = 0; v < kLevels; ++v)
      counts[v] = part[v] + part[kLevels + v] + part[2 * kLevels + v] + part[3 * kLevels + v];
    return counts;
  }
  // Samples are interleaved, so p steps one whole pixel at a time and p[ch] is the sample of
  // channel ch.
  const std::size_t pixels = s.size() / c;
  const u8* p = s.data();
  for (std::size_t i = 0; i < pixels; ++i, p += c) {
    if (i % kBlock == 0) base::check_cancel();
    for (std::size_t ch = 0; ch < c; ++ch) ++counts[ch * kLevels + p[ch]];
  }
  return counts;
}

}  // namespace

Tensor<u32> histogram(const Image<u8>& image) {
  const std::size_t c = image.channels();
  return Tensor<u32>::from_vec_or_fault(count(image), {c, kLevels});
}

Tensor<u32> cumulative_histogram(const Tensor<u32>& hist) {
  base::ensure(hist.ndim() == 2 && hist.shape()[1] == kLevels, "expected [C, 256] histogram");
  const std::size_t c = hist.shape()[0];
  std::vector<u32> out(hist.numel());
  const u32* in = hist.raw();
  for (std::size_t row = 0; row < c; ++row) {
    // The sum restarts for each row, so a row's last element is that channel's total.
    u32 run = 0;
    for (std::size_t v = 0; v < kLevels; ++v) {
      run += in[row * kLevels + v];
      out[row * kLevels + v] = run;
    }
  }
  return Tensor<u32>::from_vec_or_fault(std::move(out), {c, kLevels});
}

Image<u8> equalize(const Image<u8>& image) {
  const std::size_t c = image.channels();
  const Tensor<u32> cdf = cumulative_histogram(histogram(image));
  // Every channel has one sample per pixel, so the pixel count is the total for each of them.
  const double total = static_cast<double>(image.width() * image.height());
  const u32 total32 = numeric::saturate_cast<u32>(total);
  // The output depends only on (channel, value): one table per channel.
  std::vector<std::array<u8, kLevels>> lut(c);
  for (std::size_t ch = 0; ch < c; ++ch) {
    const u32* row = cdf.raw() + ch * kLevels;
    // The first non-zero running sum is the count of the lowest value present in the channel.
    u32 cdf_min = 0;
    for (std::size_t v = 0; v < kLevels; ++v)
      if (row[v] != 0) {
        cdf_min = row[v];
        break;
      }
    for (std::size_t v = 0; v < kLevels; ++v) {
      // A channel with a single value has all its pixels in cdf_min; the division below would be
      // by zero, so the table keeps values as they are.
      if (cdf_min == total32) {
        lut[ch][v] = static_cast<u8>(v);
        continue;
      }
      // For pixels 10, 10, 20, 30 the sums are 2, 3, 4 and cdf_min is 2: value 20 gives 1 / 2 *
      // 255 + 0.5 = 128, and 30 gives 255.5, clamped to 255. Below the lowest value present the
      // subtraction wraps, but no sample looks those entries up.
      double out = static_cast<double>(static_cast<u32>(row[v] - cdf_min)) / (total - cdf_min) * 255.0 + 0.5;
      out = out < 0.0 ? 0.0 : out > 255.0 ? 255.0 : out;
      lut[ch][v] = numeric::saturate_cast<u8>(out);
    }
  }
  const auto s = image.samples();
  std::vector<u8> out = alloc::buffer<u8>(s.size());
  // The step is a multiple of c, so every block starts on a pixel boundary and i + ch stays inside
  // the block.
  for (std::size_t i0 = 0; i0 < s.size(); i0 += kBlock * c) {
    base::check_cancel();
    const std::size_t end = std::min(s.size(), i0 + kBlock * c);
    if (c == 1) {
      const auto& t = lut[0];
      for (std::size_t i = i0; i < end; ++i) out[i] = t[s[i]];
    } else {
      for (std::size_t i = i0; i < end; i += c)
        for (std::size_t ch = 0; ch < c; ++ch) out[i + ch] = lut[ch][s[i + ch]];
    }
  }
  return Image<u8>::assemble(std::move(out), image.width(), image.height(), image.format(), "dimensions unchanged");
}

}  // namespace virozi_dedor::histogram
