#include "ondrel_frame/series/window.hpp"

#include <cmath>
#include <limits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "ondrel_frame/error.hpp"
#include "ondrel_frame/series/buffer.hpp"
#include "ondrel_frame/series/window_kernels.hpp"
#include "voveve_zida/fault.hpp"

namespace ondrel_frame::series {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The rows [start, end) of row i's window, clipped to the column.
struct Placement {
  std::size_t n, w, h;
  bool center;

  std::size_t start(std::size_t i) const noexcept {
    if (center) return i >= h ? i - h : 0;
    return i + 1 >= w ? i + 1 - w : 0;
  }
  std::size_t end(std::size_t i) const noexcept {
    if (!center) return i + 1;
    const std::size_t after = w - h;  // rows from i on, i itself included
    return after > n - i ? n : i + after;
  }
  // Rows whose window is the full w rows: [first, last). Their windows start
  // at consecutive positions, which is what the blocked kernels need.
  std::size_t full_first() const noexcept { return center ? h : w - 1; }
  std::size_t full_last() const noexcept {
    if (!center) return n;
    const std::size_t after = w - h;
    return after > n ? 0 : n - after + 1;
  }
};

// The shape every window operation shares: options checked first, then one
// value and one null flag per row, both buffers zero-filled up front.
struct Prepared {
  const Series<double>& src;
  Placement at;
  std::uint64_t min_periods;
  bool has_nulls = false;
  std::vector<std::size_t> valid_before;  // non-null rows before row i (only with nulls)

  Prepared(const Series<double>& s, const RollingOptions& opt)
      : src(s), at{s.data.size(), static_cast<std::size_t>(opt.window_size),
                   static_cast<std::size_t>(opt.window_size / 2), opt.center},
        min_periods(opt.min_periods) {
    if (opt.window_size == 0) throw FrameError::invalid_argument("window_size must be > 0");
    const std::size_t n = at.n;
    if (s.null_mask) {
      const Mask& m = *s.null_mask;
      valid_before.assign(n + 1, 0);
      for (std::size_t i = 0; i < n; ++i) {
        const bool null = i < m.size() && m[i] != 0;
        has_nulls |= null;
        valid_before[i + 1] = valid_before[i] + (null ? 0 : 1);
      }
    }
  }
  bool is_null(std::size_t i) const noexcept {
    const auto& m = src.null_mask;
    return m && i < m->size() && (*m)[i] != 0;
  }
  std::size_t count(std::size_t start, std::size_t end) const noexcept {
    return has_nulls ? valid_before[end] - valid_before[start] : end - start;
  }
};

Series<double> finish(const Series<double>& src, std::vector<double> values, Mask flags) {
  Series<double> out(src.name(), std::move(values));
  for (const std::uint8_t f : flags) {
    if (f) {
      out.null_mask = std::move(flags);
      break;
    }
  }
  return out;
}

// ---- Blocked kernels -------------------------------------------------------
// Forced inline so that each kernel is compiled for the instruction set of the
// dispatch function that holds it.
#define ONDREL_KERNEL inline __attribute__((always_inline))

// B consecutive rows with full windows are summed side by side: lane j adds
// p[j], p[j+1], ... p[j+w-1] one after the other, starting from -0.0, exactly
// the order of a per-row loop. Vectorising across rows (never within a row)
// leaves every row's sequence of additions unchanged.

template <int B>
ONDREL_KERNEL void block_sum(const double* p, std::size_t w, double* out) {
  double acc[B];
  for (int j = 0; j < B; ++j) acc[j] = -0.0;
  for (std::size_t k = 0; k < w; ++k) {
    const double* q = p + k;
    for (int j = 0; j < B; ++j) acc[j] += q[j];
  }
  for (int j = 0; j < B; ++j) out[j] = acc[j];
}

template <int B>
ONDREL_KERNEL void block_sq_dev(const double* p, std::size_t w, const double* mean, double* out) {
  double acc[B], m[B];
  for (int j = 0; j < B; ++j) {
    acc[j] = -0.0;
    m[j] = mean[j];
  }
  for (std::size_t k = 0; k < w; ++k) {
    const double* q = p + k;
    for (int j = 0; j < B; ++j) {
      const double d = q[j] - m[j];
      acc[j] += d * d;
    }
  }
  for (int j = 0; j < B; ++j) out[j] = acc[j];
}

// Rows [first, last) with full windows starting at row - (first - s0).
template <int B>
ONDREL_KERNEL void sums_full(const double* x, std::size_t s0, std::size_t first, std::size_t last, std::size_t w,
                      double* out) {
  std::size_t r = first;
  for (; r + B <= last; r += B) block_sum<B>(x + s0 + (r - first), w, out + r);
  for (; r < last; ++r) block_sum<1>(x + s0 + (r - first), w, out + r);
}

template <int B>
ONDREL_KERNEL void sq_dev_full(const double* x, std::size_t s0, std::size_t first, std::size_t last, std::size_t w,
                        const double* mean, double* out) {
  std::size_t r = first;
  for (; r + B <= last; r += B) block_sq_dev<B>(x + s0 + (r - first), w, mean + r, out + r);
  for (; r < last; ++r) block_sq_dev<1>(x + s0 + (r - first), w, mean + r, out + r);
}

}  // namespace

namespace window_detail {

// v[i] = sqrt(v[i] / d): correctly rounded in every form, so the vector and
// scalar paths agree exactly.
ONDREL_KERNEL void scale_sqrt_tail(double* v, std::size_t i, std::size_t n, double d) {
  for (; i < n; ++i) v[i] = std::sqrt(v[i] / d);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void sums_full_avx2(const double* x, std::size_t s0, std::size_t first,
                                                    std::size_t last, std::size_t w, double* out) {
  sums_full<32>(x, s0, first, last, w, out);
}
__attribute__((target("avx2"))) void sq_dev_full_avx2(const double* x, std::size_t s0, std::size_t first,
                                                      std::size_t last, std::size_t w, const double* mean,
                                                      double* out) {
  sq_dev_full<24>(x, s0, first, last, w, mean, out);
}
__attribute__((target("avx2"))) void scale_sqrt_avx2(double* v, std::size_t n, double d) {
  const __m256d dd = _mm256_set1_pd(d);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(v + i, _mm256_sqrt_pd(_mm256_div_pd(_mm256_loadu_pd(v + i), dd)));
  scale_sqrt_tail(v, i, n, d);
}
void scale_sqrt_base(double* v, std::size_t n, double d) {
  const __m128d dd = _mm_set1_pd(d);
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) _mm_storeu_pd(v + i, _mm_sqrt_pd(_mm_div_pd(_mm_loadu_pd(v + i), dd)));
  scale_sqrt_tail(v, i, n, d);
}
bool have_avx2() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();  // harmless when already done; needed if called from a constructor
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
#else
void scale_sqrt_base(double* v, std::size_t n, double d) { scale_sqrt_tail(v, 0, n, d); }
bool have_avx2() noexcept { return false; }
#endif

void sums_full_base(const double* x, std::size_t s0, std::size_t first, std::size_t last, std::size_t w,
                    double* out) {
  sums_full<16>(x, s0, first, last, w, out);
}
void sq_dev_full_base(const double* x, std::size_t s0, std::size_t first, std::size_t last, std::size_t w,
                      const double* mean, double* out) {
  sq_dev_full<16>(x, s0, first, last, w, mean, out);
}

void sums_full_any(const double* x, std::size_t s0, std::size_t first, std::size_t last, std::size_t w,
                   double* out) {
#if defined(__x86_64__)
  if (have_avx2()) return sums_full_avx2(x, s0, first, last, w, out);
#endif
  sums_full_base(x, s0, first, last, w, out);
}
void sq_dev_full_any(const double* x, std::size_t s0, std::size_t first, std::size_t last, std::size_t w,
                     const double* mean, double* out) {
#if defined(__x86_64__)
  if (have_avx2()) return sq_dev_full_avx2(x, s0, first, last, w, mean, out);
#endif
  sq_dev_full_base(x, s0, first, last, w, mean, out);
}
void scale_sqrt_any(double* v, std::size_t n, double d) {
#if defined(__x86_64__)
  if (have_avx2()) return scale_sqrt_avx2(v, n, d);
#endif
  scale_sqrt_base(v, n, d);
}

}  // namespace window_detail

namespace {

using namespace window_detail;

// Window sums of every row: the non-null values added in row order from -0.0.
// A null row is replaced by -0.0, which leaves any sum unchanged (x + -0.0 is
// x for every x, zeros and NaN included), so one kernel serves both cases.
std::vector<double> window_sums(const Prepared& P) {
  const std::size_t n = P.at.n;
  std::vector<double> sums = buffer::zeroed<double>(n);
  std::vector<double> cleaned;
  const double* x = P.src.data.data();
  if (P.has_nulls) {
    cleaned.assign(P.src.data.begin(), P.src.data.end());
    for (std::size_t i = 0; i < n; ++i) {
      if (P.is_null(i)) cleaned[i] = -0.0;
    }
    x = cleaned.data();
  }
  const std::size_t first = std::min(P.at.full_first(), n);
  const std::size_t last = std::max(first, P.at.full_last());
  // Leading rows start at row 0, so each window extends the previous one:
  // a running sum performs the very same additions in the same order.
  double run = -0.0;
  std::size_t run_end = 0;
  const auto edge_row = [&](std::size_t i) {
    const std::size_t s = P.at.start(i), e = P.at.end(i);
    if (s == 0 && e >= run_end) {
      for (; run_end < e; ++run_end) run += x[run_end];
      sums[i] = run;
      return;
    }
    double acc = -0.0;
    for (std::size_t k = s; k < e; ++k) acc += x[k];
    sums[i] = acc;
  };
  for (std::size_t i = 0; i < first; ++i) edge_row(i);
  if (first < last) {
    const std::size_t s0 = P.at.start(first);
    sums_full_any(x, s0, first, last, P.at.w, sums.data());
  }
  for (std::size_t i = std::max(first, last); i < n; ++i) edge_row(i);
  return sums;
}

enum class Extreme { Min, Max };

// Running extreme over the sliding window with a monotonic queue of row
// positions: O(n) in all. NaN and null rows never enter the queue; among equal
// values the earliest stays in front, as a left-to-right fold that replaces
// its value only by a strictly better one would keep it.
Series<double> rolling_extreme(const Series<double>& s, const RollingOptions& opt, Extreme which) {
  const Prepared P(s, opt);
  const std::size_t n = P.at.n;
  std::vector<double> values = buffer::zeroed<double>(n);
  Mask flags = buffer::zeroed<std::uint8_t>(n);
  const double* x = s.data.data();
  std::vector<std::size_t> queue(n);
  std::size_t head = 0, tail = 0, pushed = 0;
  const auto better = [which](double a, double b) { return which == Extreme::Max ? a > b : a < b; };
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t start = P.at.start(i), end = P.at.end(i);
    for (; pushed < end; ++pushed) {
      const double v = x[pushed];
      if (P.is_null(pushed) || std::isnan(v)) continue;
      while (tail > head && better(v, x[queue[tail - 1]])) --tail;
      queue[tail++] = pushed;
    }
    while (head < tail && queue[head] < start) ++head;
    const std::size_t k = P.count(start, end);
    if (k < P.min_periods) {
      flags[i] = 1;
      continue;
    }
    // An empty window (possible only with min_periods 0) has no extreme: NaN.
    values[i] = head < tail ? x[queue[head]] : kNaN;
  }
  return finish(s, std::move(values), std::move(flags));
}

}  // namespace

Series<double> rolling_sum(const Series<double>& s, const RollingOptions& opt) {
  const Prepared P(s, opt);
  const std::size_t n = P.at.n;
  std::vector<double> values = window_sums(P);
  Mask flags = buffer::zeroed<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (P.count(P.at.start(i), P.at.end(i)) < P.min_periods) {
      flags[i] = 1;
      values[i] = 0.0;
    }
  }
  return finish(s, std::move(values), std::move(flags));
}

Series<double> rolling_mean(const Series<double>& s, const RollingOptions& opt) {
  const Prepared P(s, opt);
  const std::size_t n = P.at.n;
  std::vector<double> values = window_sums(P);
  Mask flags = buffer::zeroed<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = P.count(P.at.start(i), P.at.end(i));
    if (k < P.min_periods) {
      flags[i] = 1;
      values[i] = 0.0;
    } else {
      values[i] = values[i] / static_cast<double>(k);  // k = 0 gives NaN
    }
  }
  return finish(s, std::move(values), std::move(flags));
}

Series<double> rolling_std(const Series<double>& s, const RollingOptions& opt) {
  const Prepared P(s, opt);
  const std::size_t n = P.at.n;
  const std::size_t first = std::min(P.at.full_first(), n);
  const std::size_t last = std::max(first, P.at.full_last());
  // Full windows without nulls all hold w values: their rows take the
  // vector paths below; every other row goes through the per-row code.
  const bool fast = !P.has_nulls && first < last;
  const auto each_per_row = [&](auto&& f) {
    if (!fast) {
      for (std::size_t i = 0; i < n; ++i) f(i);
      return;
    }
    for (std::size_t i = 0; i < first; ++i) f(i);
    for (std::size_t i = last; i < n; ++i) f(i);
  };
  const double wd = static_cast<double>(P.at.w);

  std::vector<double> mean = window_sums(P);
  each_per_row([&](std::size_t i) {
    mean[i] = mean[i] / static_cast<double>(P.count(P.at.start(i), P.at.end(i)));
  });
  if (fast) {
    for (std::size_t i = first; i < last; ++i) mean[i] = mean[i] / wd;
  }

  // Squared deviations per row, added in row order; this buffer then
  // becomes the result values.
  std::vector<double> dev = buffer::zeroed<double>(n);
  const double* x = s.data.data();
  each_per_row([&](std::size_t i) {
    const std::size_t start = P.at.start(i), end = P.at.end(i);
    const std::size_t k = P.count(start, end);
    if (k < P.min_periods) return;  // a null row: its value is never read
    const bool skip_nulls = k != end - start;
    double acc = -0.0;
    const double m = mean[i];
    for (std::size_t j = start; j < end; ++j) {
      if (skip_nulls && P.is_null(j)) continue;
      const double d = x[j] - m;
      acc += d * d;
    }
    dev[i] = acc;
  });
  if (fast) sq_dev_full_any(x, P.at.start(first), first, last, P.at.w, mean.data(), dev.data());

  Mask flags = buffer::zeroed<std::uint8_t>(n);
  each_per_row([&](std::size_t i) {
    const std::size_t k = P.count(P.at.start(i), P.at.end(i));
    if (k < P.min_periods) {
      flags[i] = 1;
      dev[i] = 0.0;
    } else {
      dev[i] = std::sqrt(dev[i] / static_cast<double>(k));  // k = 0 gives NaN
    }
  });
  if (fast) {
    if (P.at.w < P.min_periods) {
      std::fill(dev.begin() + static_cast<std::ptrdiff_t>(first), dev.begin() + static_cast<std::ptrdiff_t>(last), 0.0);
      std::fill(flags.begin() + static_cast<std::ptrdiff_t>(first), flags.begin() + static_cast<std::ptrdiff_t>(last), 1);
    } else {
      scale_sqrt_any(dev.data() + first, last - first, wd);
    }
  }
  return finish(s, std::move(dev), std::move(flags));
}

Series<double> rolling_min(const Series<double>& s, const RollingOptions& opt) {
  return rolling_extreme(s, opt, Extreme::Min);
}

Series<double> rolling_max(const Series<double>& s, const RollingOptions& opt) {
  return rolling_extreme(s, opt, Extreme::Max);
}

double var(const Series<double>& s) noexcept {
  const std::size_t n = s.data.size();
  const Mask* mask = s.null_mask ? &*s.null_mask : nullptr;
  const auto is_null = [mask](std::size_t i) { return mask && i < mask->size() && (*mask)[i] != 0; };
  std::size_t k = 0;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (is_null(i)) continue;
    sum += s.data[i];
    ++k;
  }
  if (k == 0) return kNaN;
  const double m = sum / static_cast<double>(k);
  double sq = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (is_null(i)) continue;
    const double d = s.data[i] - m;
    sq += d * d;
  }
  return sq / static_cast<double>(k);
}

}  // namespace ondrel_frame::series
