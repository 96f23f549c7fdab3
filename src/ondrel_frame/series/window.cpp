#include "ondrel_frame/series/window.hpp"

#include <cmath>
#include <limits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "base/fault.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_frame/series/internal/buffer.hpp"
#include "ondrel_frame/series/internal/window_kernels.hpp"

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

// Both passes of a standard deviation over B rows whose windows start at
// p, p + 1, ...: the sums, the means, then the squared deviations about those
// means, while the B + w - 1 values are still in the first-level cache. Each
// row's additions are those of block_sum and block_sq_dev, in the same order;
// out receives the sums of squared deviations.
template <int B>
ONDREL_KERNEL void block_sq_dev_of_mean(const double* p, std::size_t w, double wd, double* out) {
  double sum[B], mean[B];
  block_sum<B>(p, w, sum);
  for (int j = 0; j < B; ++j) mean[j] = sum[j] / wd;
  block_sq_dev<B>(p, w, mean, out);
}

// Rows [first, last) with full windows starting at row - (first - s0):
// out[row] = sqrt(sum of squared deviations about the window mean / w), the
// mean being the window sum / w. `block` handles B rows at a time and
// `scale_sqrt` takes their roots while they are cached.
template <int B, class Block, class ScaleSqrt>
ONDREL_KERNEL void std_full(const double* x, std::size_t s0, std::size_t first, std::size_t last, std::size_t w,
                            double* out, Block block, ScaleSqrt scale_sqrt) {
  const double wd = static_cast<double>(w);
  const double* p = x + s0;  // window start of row `first`
  std::size_t r = first;
  for (; r + B <= last; r += B) {
    block(p + (r - first), w, wd, out + r);
    scale_sqrt(out + r, B, wd);
  }
  const std::size_t tail = r;
  for (; r < last; ++r) block_sq_dev_of_mean<1>(p + (r - first), w, wd, out + r);
  scale_sqrt(out + tail, last - tail, wd);
}

// Rows [first, last) with full windows starting at row - (first - s0).
template <int B>
ONDREL_KERNEL void sums_full(const double* x, std::size_t s0, std::size_t first, std::size_t last, std::size_t w,
                      double* out) {
  std::size_t r = first;
  for (; r + B <= last; r += B) block_sum<B>(x + s0 + (r - first), w, out + r);
  for (; r < last; ++r) block_sum<1>(x + s0 + (r - first), w, out + r);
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
// block_sq_dev_of_mean<4 * V> with each value loaded once rather than once
// per row vector: the 4 values at p + m are the step k = m - 4v addend of
// vector v (rows 4v .. 4v + 3) for every v with 0 <= k < w, and going through
// m in order keeps every row's additions in their order. The plain form
// spends a load, often split across cache lines, on every addition; this one
// shares each load among up to V vectors.
// Needs w >= 4 * V - 4, so that no vector both starts and ends inside the
// first or the last 4V - 4 steps.
template <int V, bool kSquares>
__attribute__((target("avx2"), always_inline)) inline void sweep_avx2(const double* p, std::size_t w, __m256d* acc,
                                                                      const __m256d* mean) {
  constexpr std::size_t ramp = 4 * V - 4;
  // Adds the values at p + m to every vector whose window covers step m.
  const auto add = [](__m256d& a, __m256d x, __m256d m) __attribute__((target("avx2"), always_inline)) {
    if constexpr (kSquares) {
      const __m256d d = _mm256_sub_pd(x, m);
      a = _mm256_add_pd(a, _mm256_mul_pd(d, d));
    } else {
      a = _mm256_add_pd(a, x);
    }
  };
  for (std::size_t m = 0; m < ramp; ++m) {
    const __m256d x = _mm256_loadu_pd(p + m);
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      if (4 * static_cast<std::size_t>(v) <= m) add(acc[v], x, mean[v]);
    }
  }
  for (std::size_t m = ramp; m < w; ++m) {
    const __m256d x = _mm256_loadu_pd(p + m);
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) add(acc[v], x, mean[v]);
  }
  for (std::size_t m = w; m < w + ramp; ++m) {
    const __m256d x = _mm256_loadu_pd(p + m);
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      if (4 * static_cast<std::size_t>(v) + w > m) add(acc[v], x, mean[v]);
    }
  }
}

template <int V>
__attribute__((target("avx2"))) inline void block_sq_dev_of_mean_avx2(const double* p, std::size_t w, double wd,
                                                                      double* out) {
  __m256d acc[V], mean[V];
  const __m256d zero = _mm256_set1_pd(-0.0), wdv = _mm256_set1_pd(wd);
#pragma GCC unroll 8
  for (int v = 0; v < V; ++v) {
    acc[v] = zero;
    mean[v] = zero;
  }
  sweep_avx2<V, false>(p, w, acc, mean);
#pragma GCC unroll 8
  for (int v = 0; v < V; ++v) {
    mean[v] = _mm256_div_pd(acc[v], wdv);
    acc[v] = zero;
  }
  sweep_avx2<V, true>(p, w, acc, mean);
#pragma GCC unroll 8
  for (int v = 0; v < V; ++v) _mm256_storeu_pd(out + 4 * v, acc[v]);
}
__attribute__((target("avx2"))) void std_full_avx2(const double* x, std::size_t s0, std::size_t first,
                                                   std::size_t last, std::size_t w, double* out) {
  constexpr int V = 6;
  if (w >= 4 * V - 4) return std_full<4 * V>(x, s0, first, last, w, out, block_sq_dev_of_mean_avx2<V>, scale_sqrt_avx2);
  std_full<24>(x, s0, first, last, w, out, block_sq_dev_of_mean<24>, scale_sqrt_avx2);
}
bool have_avx2() noexcept { return base::cpu::has_avx2(); }
#else
void scale_sqrt_base(double* v, std::size_t n, double d) { scale_sqrt_tail(v, 0, n, d); }
bool have_avx2() noexcept { return false; }
#endif

void sums_full_base(const double* x, std::size_t s0, std::size_t first, std::size_t last, std::size_t w,
                    double* out) {
  sums_full<16>(x, s0, first, last, w, out);
}

void sums_full_any(const double* x, std::size_t s0, std::size_t first, std::size_t last, std::size_t w,
                   double* out) {
#if defined(__x86_64__)
  if (have_avx2()) return sums_full_avx2(x, s0, first, last, w, out);
#endif
  sums_full_base(x, s0, first, last, w, out);
}
void std_full_base(const double* x, std::size_t s0, std::size_t first, std::size_t last, std::size_t w,
                   double* out) {
  std_full<16>(x, s0, first, last, w, out, block_sq_dev_of_mean<16>, scale_sqrt_base);
}
void std_full_any(const double* x, std::size_t s0, std::size_t first, std::size_t last, std::size_t w,
                  double* out) {
#if defined(__x86_64__)
  if (have_avx2()) return std_full_avx2(x, s0, first, last, w, out);
#endif
  std_full_base(x, s0, first, last, w, out);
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

// The full-window rows [first, last) in chunks of about 2^22 window terms,
// with a Ctrl-C check before each; `f(a, b, s)` computes rows [a, b) whose
// first window starts at s.
template <class F>
void in_row_chunks(std::size_t s0, std::size_t first, std::size_t last, std::size_t w, F f) {
  // A multiple of every kernel's block of rows (16, 24, 32 and 4 to 16), so
  // that the rows split into blocks and single rows as in one call.
  constexpr std::size_t kRows = 192;
  const std::size_t step = std::max<std::size_t>(kRows, (std::size_t{1} << 22) / std::max<std::size_t>(w, 1) / kRows * kRows);
  for (std::size_t a = first; a < last; a += std::min(step, last - a)) {
    base::check_cancel();
    f(a, a + std::min(step, last - a), s0 + (a - first));
  }
}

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
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < first; ++i) {
    cancel.add(P.at.w);
    edge_row(i);
  }
  if (first < last) {
    in_row_chunks(P.at.start(first), first, last, P.at.w, [&](std::size_t a, std::size_t b, std::size_t s) {
      sums_full_any(x, s, a, b, P.at.w, sums.data());
    });
  }
  for (std::size_t i = std::max(first, last); i < n; ++i) {
    cancel.add(P.at.w);
    edge_row(i);
  }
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
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add();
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

// A window whose values are all one finite value has spread 0. Its mean, a
// rounded quotient, may miss that value by an ulp ([0.1, 0.1, 0.1] sums to
// 0.30000000000000004, a third of which is 0.10000000000000002) and leave a
// few ulps of deviation: such rows are set to exactly 0. One pass: `settled`
// is the first row from which the non-null rows scanned so far are finite
// and equal; a window starting at or after it is constant.
void zero_constant_windows(const Prepared& P, std::vector<double>& values, const Mask& flags) {
  const std::size_t n = P.at.n;
  const double* x = P.src.data.data();
  std::size_t scanned = 0, settled = 0, last = 0;
  bool seen = false;
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t start = P.at.start(i), end = P.at.end(i);
    cancel.add(end > scanned ? end - scanned + 1 : 1);
    for (; scanned < end; ++scanned) {
      if (P.is_null(scanned)) continue;
      const double v = x[scanned];
      if (!std::isfinite(v)) settled = scanned + 1;
      else if (seen && v != x[last]) settled = last + 1;
      seen = true;
      last = scanned;
    }
    // A window with no non-null row keeps its NaN.
    if (flags[i] || settled > start || P.count(start, end) == 0) continue;
    values[i] = 0.0;
  }
}

// Every row's window may hold nulls (or no window is full): the window sums
// come from window_sums, the squared deviations row by row.
Series<double> rolling_std_rows(const Prepared& P) {
  const std::size_t n = P.at.n;
  std::vector<double> mean = window_sums(P);
  for (std::size_t i = 0; i < n; ++i) {
    mean[i] = mean[i] / static_cast<double>(P.count(P.at.start(i), P.at.end(i)));
  }
  // Squared deviations per row, added in row order; this buffer then
  // becomes the result values.
  std::vector<double> dev = buffer::zeroed<double>(n);
  Mask flags = buffer::zeroed<std::uint8_t>(n);
  const double* x = P.src.data.data();
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t start = P.at.start(i), end = P.at.end(i);
    cancel.add(end - start + 1);
    const std::size_t k = P.count(start, end);
    if (k < P.min_periods) {
      flags[i] = 1;
      continue;
    }
    const bool skip_nulls = k != end - start;
    double acc = -0.0;
    const double m = mean[i];
    for (std::size_t j = start; j < end; ++j) {
      if (skip_nulls && P.is_null(j)) continue;
      const double d = x[j] - m;
      acc += d * d;
    }
    dev[i] = std::sqrt(acc / static_cast<double>(k));  // k = 0 gives NaN
  }
  zero_constant_windows(P, dev, flags);
  return finish(P.src, std::move(dev), std::move(flags));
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
  if (P.has_nulls || first >= last) return rolling_std_rows(P);
  // Without nulls every full window holds w values: those rows go through
  // the blocked kernel, which takes sum, mean, deviations and root in one
  // pass; the edge rows are computed one by one, with the same additions.
  std::vector<double> values = buffer::zeroed<double>(n);
  Mask flags = buffer::zeroed<std::uint8_t>(n);
  const double* x = s.data.data();
  const auto edge_row = [&](std::size_t i) {
    const std::size_t start = P.at.start(i), end = P.at.end(i);
    const std::size_t k = end - start;
    if (k < P.min_periods) {
      flags[i] = 1;
      return;
    }
    double sum = -0.0;
    for (std::size_t j = start; j < end; ++j) sum += x[j];
    const double kd = static_cast<double>(k);
    const double m = sum / kd;  // k = 0 gives NaN
    double acc = -0.0;
    for (std::size_t j = start; j < end; ++j) {
      const double d = x[j] - m;
      acc += d * d;
    }
    values[i] = std::sqrt(acc / kd);
  };
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < first; ++i) {
    cancel.add(P.at.w);
    edge_row(i);
  }
  for (std::size_t i = last; i < n; ++i) {
    cancel.add(P.at.w);
    edge_row(i);
  }
  if (P.at.w < P.min_periods) {
    std::fill(flags.begin() + static_cast<std::ptrdiff_t>(first), flags.begin() + static_cast<std::ptrdiff_t>(last), 1);
  } else {
    in_row_chunks(P.at.start(first), first, last, P.at.w, [&](std::size_t a, std::size_t b, std::size_t s) {
      std_full_any(x, s, a, b, P.at.w, values.data());
    });
  }
  zero_constant_windows(P, values, flags);
  return finish(s, std::move(values), std::move(flags));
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

double std_dev(const Series<double>& s) noexcept { return std::sqrt(var(s)); }

}  // namespace ondrel_frame::series
