#include "ondrel_signal/peak.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include <immintrin.h>

#include "ondrel_signal/error.hpp"
#include "ondrel_signal/internal/zeros.hpp"
#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_signal::peak {

namespace {

// Strict local maxima are found 64 positions at a time as a bit mask (bit j
// set when position i + j is above both neighbours), so that the scan has no
// data-dependent branch; the set bits are then walked in order.
constexpr std::size_t kMaskWidth = 64;

using MaskFn = std::uint64_t (*)(const double*, std::size_t);

__attribute__((target("avx512f"))) std::uint64_t mask_avx512(const double* v, std::size_t i) {
  std::uint64_t mask = 0;
  for (std::size_t j = 0; j < kMaskWidth; j += 8) {
    const __m512d mid = _mm512_loadu_pd(v + i + j);
    const __mmask8 above_left = _mm512_cmp_pd_mask(mid, _mm512_loadu_pd(v + i + j - 1), _CMP_GT_OQ);
    const __mmask8 hit = _mm512_mask_cmp_pd_mask(above_left, mid, _mm512_loadu_pd(v + i + j + 1), _CMP_GT_OQ);
    mask |= static_cast<std::uint64_t>(hit) << j;
  }
  return mask;
}

__attribute__((target("avx2"))) std::uint64_t mask_avx2(const double* v, std::size_t i) {
  std::uint64_t mask = 0;
  for (std::size_t j = 0; j < kMaskWidth; j += 4) {
    const __m256d mid = _mm256_loadu_pd(v + i + j);
    const __m256d above_left = _mm256_cmp_pd(mid, _mm256_loadu_pd(v + i + j - 1), _CMP_GT_OQ);
    const __m256d above_right = _mm256_cmp_pd(mid, _mm256_loadu_pd(v + i + j + 1), _CMP_GT_OQ);
    mask |= static_cast<std::uint64_t>(_mm256_movemask_pd(_mm256_and_pd(above_left, above_right))) << j;
  }
  return mask;
}

std::uint64_t mask_baseline(const double* v, std::size_t i) {
  std::uint64_t mask = 0;
  for (std::size_t j = 0; j < kMaskWidth; ++j) {
    const std::size_t k = i + j;
    mask |= static_cast<std::uint64_t>((v[k] > v[k - 1]) & (v[k] > v[k + 1])) << j;
  }
  return mask;
}

MaskFn best_mask() {
  static const MaskFn fn = [] {
    if (base::cpu::has_avx512f()) return &mask_avx512;
    if (base::cpu::has_avx2()) return &mask_avx2;
    return &mask_baseline;
  }();
  return fn;
}

}  // namespace

std::vector<std::size_t> find_peaks(Samples x, std::optional<double> min_height,
                                    std::optional<std::size_t> min_distance) {
  // A NaN height compares false with every sample, which would drop the
  // filter; an infinite one keeps all peaks or none.
  if (min_height && std::isnan(*min_height))
    throw SignalError::invalid_parameter("min_height", "must not be NaN");
  const std::size_t n = x.size();
  std::vector<std::size_t> peaks;
  if (n < 3) return peaks;
  const double* v = x.data();
  const std::size_t distance = min_distance.value_or(0);
  const bool by_height = min_height.has_value();
  const double height = min_height.value_or(0.0);
  // A third of the samples at most are strict maxima; reserving that much
  // address space costs nothing for the pages never touched.
  peaks = voveve_zida::tensor::buffer::reserved<std::size_t>(n / 3 + 1);
  auto keep = [&](std::size_t i) {
    if (by_height && height > v[i]) return;
    if (distance > 0 && !peaks.empty() && i - peaks.back() < distance) return;
    peaks.push_back(i);
  };
  const MaskFn mask_at = best_mask();
  base::CancelCounter cancel;
  std::size_t i = 1;
  for (; i + kMaskWidth + 1 <= n; i += kMaskWidth) {
    cancel.add(kMaskWidth);
    for (std::uint64_t m = mask_at(v, i); m != 0; m &= m - 1)
      keep(i + static_cast<std::size_t>(std::countr_zero(m)));
  }
  for (; i + 1 < n; ++i)
    if (v[i] > v[i - 1] && v[i] > v[i + 1]) keep(i);
  return peaks;
}

namespace {

// Up to this many peaks are measured by walking from each; beyond it one pass
// over the signal finds the bases of every position, so that many peaks on a
// long monotone stretch do not cost a walk of the whole stretch each.
constexpr std::size_t kWalkedPeaks = 32;

// fmin and fmax ignore a NaN sample, as a minimum over numbers should; a NaN
// sample never stops a walk either (nothing compares above).
// A walk checks for cancellation once per this many samples.
constexpr std::size_t kWalkStretch = std::size_t{1} << 16;

double walked_prominence(const double* v, std::size_t n, std::size_t p) {
  const double top = v[p];
  double left = top;
  for (std::size_t end = p; end > 0;) {
    base::check_cancel();
    const std::size_t stop = end > kWalkStretch ? end - kWalkStretch : 0;
    std::size_t i = end;
    while (i-- > stop) {
      if (v[i] > top) break;
      left = std::fmin(left, v[i]);
    }
    if (i + 1 > stop) break;  // stopped by a higher sample
    end = stop;
  }
  double right = top;
  for (std::size_t begin = p + 1; begin < n;) {
    base::check_cancel();
    const std::size_t stop = std::min(n, begin + kWalkStretch);
    std::size_t i = begin;
    for (; i < stop; ++i) {
      if (v[i] > top) break;
      right = std::fmin(right, v[i]);
    }
    if (i < stop) break;
    begin = stop;
  }
  return top - std::fmax(left, right);
}

// For every position, the lowest value a walk from it reaches in one direction
// (itself included) before a strictly higher sample: the walk's base. One pass
// with a stack of strictly decreasing samples, each holding the lowest value of
// the run back to the entry below it; a new sample absorbs the entries not
// above it and their runs. NaN samples are skipped as the walk skips them; a
// NaN position's own base is NaN (its prominence is NaN whatever the base).
std::vector<double> walk_bases(const double* v, std::size_t n, bool from_left) {
  struct Entry {
    double value, low;
  };
  std::vector<double> base = internal::zeros<double>(n);
  std::vector<Entry> stack;
  base::CancelCounter cancel;
  for (std::size_t k = 0; k < n; ++k) {
    cancel.add();
    const std::size_t i = from_left ? k : n - 1 - k;
    const double x = v[i];
    if (std::isnan(x)) {
      base[i] = x;
      continue;
    }
    double low = x;
    while (!stack.empty() && !(stack.back().value > x)) {
      low = std::fmin(low, stack.back().low);
      stack.pop_back();
    }
    base[i] = low;
    stack.push_back({x, low});
  }
  return base;
}

}  // namespace

std::vector<double> peak_prominences(Samples x, std::span<const std::size_t> peaks) {
  std::vector<double> out;
  if (peaks.empty()) return out;
  const std::size_t n = x.size();
  const double* v = x.data();
  for (std::size_t p : peaks)
    if (p >= n) throw SignalError::invalid_parameter("peaks", "peak index out of bounds");
  out.reserve(peaks.size());
  if (peaks.size() <= kWalkedPeaks) {
    for (std::size_t p : peaks) out.push_back(walked_prominence(v, n, p));
    return out;
  }
  const std::vector<double> left = walk_bases(v, n, true), right = walk_bases(v, n, false);
  for (std::size_t p : peaks) out.push_back(v[p] - std::fmax(left[p], right[p]));
  return out;
}

std::vector<std::size_t> find_peaks(const Tensor<double>& x, std::optional<double> min_height,
                                    std::optional<std::size_t> min_distance) {
  return find_peaks(one_axis(x, "x", "find_peaks expects a 1-D tensor"), min_height, min_distance);
}

std::vector<double> peak_prominences(const Tensor<double>& x, std::span<const std::size_t> peaks) {
  return peak_prominences(one_axis(x, "x", "peak_prominences expects a 1-D tensor"), peaks);
}

}  // namespace ondrel_signal::peak
