#include "voveve_zida/fft/fft.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "base/fault.hpp"
#include "base/memory.hpp"

namespace voveve_zida::fft {
namespace {

using error::CoreError;

// ---------------------------------------------------------------- radix 2 --
//
// The transform is the iterative decimation in time: bit-reversal, then
// stages of butterflies u ± w·x. The stage of half-length h uses the
// twiddles w_k = (cos kθ_h, sin kθ_h), θ_h = σπ/h. Since θ_h is θ_{N/2}
// scaled by a power of two, k·θ_h rounds to exactly (k·N/2h)·θ_{N/2}, so
// every stage's table is a strided subset of the last stage's table, and the
// sines and cosines are evaluated once per call instead of once per stage.
//
// The butterflies are executed in a cache-friendly order (all small stages
// block by block, then the large stages two at a time) without changing any
// butterfly's operands or arithmetic.

// Real and imaginary parts of a table (for the radix-2 stages, stage h, a
// power of two, occupies [h − 1, 2h − 1): Σ_{h'<h} h' = h − 1). Both live in
// one allocation, placed at page offsets away from those of the scratch
// buffers (see Scratch), so that streaming a table beside the data it
// multiplies never meets 4 KiB aliasing.
class Twiddles {
 public:
  Twiddles() = default;
  Twiddles(Twiddles&&) noexcept = default;
  Twiddles& operator=(Twiddles&&) noexcept = default;
  Twiddles(const Twiddles&) = delete;
  Twiddles& operator=(const Twiddles&) = delete;

  // len zeros in each part, written in runs with the host asked between
  // them: the table of a long transform takes hundreds of megabytes.
  void allocate(std::size_t len) {
    constexpr std::size_t kLead = 288, kGap = 64;  // in doubles: 2304 and 512 bytes
    constexpr std::size_t kRun = std::size_t{1} << 20;
    const std::size_t total = kLead + len + kGap + len;
    store_.clear();
    store_.reserve(total);
    for (std::size_t i = 0; i < total; i += kRun) {
      base::check_cancel();
      store_.resize(std::min(total, i + kRun), 0.0);
    }
    re = {store_.data() + kLead, len};
    im = {store_.data() + kLead + len + kGap, len};
  }

  std::span<double> re;
  std::span<double> im;

 private:
  std::vector<double> store_;
};

// Sines and cosines between two questions to the host while a table of a
// long transform is built (about a millisecond).
constexpr std::size_t kTableChunk = std::size_t{1} << 15;

// Values between two questions to the host in the passes around the
// butterflies (copies, permutations, products with the chirp, scaling): a
// few milliseconds of work.
constexpr std::size_t kPassRange = std::size_t{1} << 20;

// Runs f(i0, i1) over [0, n) in ranges of kPassRange, asking the host
// between them (not before the first: the many short transforms of a
// spectrogram would pay for questions that a pass of theirs never needs).
template <class F>
void in_ranges(std::size_t n, F&& f) {
  for (std::size_t i0 = 0; i0 < n; i0 += kPassRange) {
    if (i0 != 0) base::check_cancel();
    f(i0, std::min(n, i0 + kPassRange));
  }
}

// n zeros, written in ranges (the first touch of a fresh buffer of hundreds
// of megabytes costs its page faults).
std::vector<double> zeros(std::size_t n) {
  base::require_elements(n, sizeof(double));
  std::vector<double> out;
  out.reserve(n);
  in_ranges(n, [&](std::size_t, std::size_t i1) { out.resize(i1, 0.0); });
  return out;
}

Twiddles compute_twiddles(std::size_t n, bool inverse) {
  Twiddles t;
  if (n < 2) return t;
  t.allocate(n - 1);
  const std::size_t top = n / 2;
  const double theta = (inverse ? 1.0 : -1.0) * std::numbers::pi / static_cast<double>(top);
  double* tr = t.re.data() + (top - 1);
  double* ti = t.im.data() + (top - 1);
  for (std::size_t k0 = 0; k0 < top; k0 += kTableChunk) {
    base::check_cancel();
    for (std::size_t k = k0; k < std::min(top, k0 + kTableChunk); ++k) {
      const double angle = static_cast<double>(k) * theta;
      tr[k] = std::cos(angle);
      ti[k] = std::sin(angle);
    }
  }
  for (std::size_t h = top / 2; h >= 1; h /= 2) {
    const double* ur = t.re.data() + (2 * h - 1);
    const double* ui = t.im.data() + (2 * h - 1);
    double* vr = t.re.data() + (h - 1);
    double* vi = t.im.data() + (h - 1);
    in_ranges(h, [&](std::size_t k0, std::size_t k1) {
      for (std::size_t k = k0; k < k1; ++k) {
        vr[k] = ur[2 * k];
        vi[k] = ui[2 * k];
      }
    });
  }
  return t;
}

// The tables of recent lengths, per thread. Evaluating N/2 sines and cosines
// costs more than all the butterflies of a mid-sized transform, and the
// tables depend only on (N, direction), so a table built once gives every
// later call bit-identical values. Bounded to a few lengths and 64 MiB.
// exp(σ2πi·r/N) for r < N: every twiddle of the mixed-radix passes is one
// of these.
Twiddles compute_roots(std::size_t n, bool inverse) {
  const double sigma = inverse ? 1.0 : -1.0;
  Twiddles t;
  t.allocate(n);
  for (std::size_t r0 = 0; r0 < n; r0 += kTableChunk) {
    base::check_cancel();
    for (std::size_t r = r0; r < std::min(n, r0 + kTableChunk); ++r) {
      const double angle = sigma * 2.0 * std::numbers::pi * static_cast<double>(r) / static_cast<double>(n);
      t.re[r] = std::cos(angle);
      t.im[r] = std::sin(angle);
    }
  }
  return t;
}

enum class TableKind { radix2_stages, roots, chirp, chirp_spectrum };

Twiddles compute_table(std::size_t n, bool inverse, TableKind kind);

// The tables of recent lengths, per thread. Evaluating N/2 sines and cosines
// costs more than all the butterflies of a mid-sized transform, and every
// table depends only on (N, direction, kind), so a table built once gives
// every later call bit-identical values. Bounded in count and in bytes;
// callers hold a table through a shared handle, so a table evicted while a
// transform still uses it stays alive until that transform ends.
struct TwiddleCache {
  struct Entry {
    std::size_t n;
    bool inverse;
    TableKind kind;
    std::shared_ptr<const Twiddles> tables;
  };
  std::vector<Entry> entries;  // most recently used last
  static constexpr std::size_t kMaxEntries = 8;
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;
};

std::size_t table_bytes(const Twiddles& t) { return (t.re.size() + t.im.size()) * sizeof(double); }

std::shared_ptr<const Twiddles> twiddles(std::size_t n, bool inverse,
                                         TableKind kind = TableKind::radix2_stages) {
  thread_local TwiddleCache cache;
  auto& e = cache.entries;
  for (std::size_t i = 0; i < e.size(); ++i)
    if (e[i].n == n && e[i].inverse == inverse && e[i].kind == kind) {
      std::rotate(e.begin() + static_cast<std::ptrdiff_t>(i), e.begin() + static_cast<std::ptrdiff_t>(i) + 1, e.end());
      return e.back().tables;
    }
  // Building a table may itself consult the cache (the chirp spectrum runs a transform).
  auto tables = std::make_shared<const Twiddles>(compute_table(n, inverse, kind));
  if (table_bytes(*tables) > TwiddleCache::kMaxBytes) return tables;
  e.push_back({n, inverse, kind, tables});
  auto total = [&] {
    std::size_t t = 0;
    for (const auto& x : e) t += table_bytes(*x.tables);
    return t;
  };
  while (e.size() > TwiddleCache::kMaxEntries || total() > TwiddleCache::kMaxBytes) e.erase(e.begin());
  return tables;
}

// One stage of half-length h over [0, len): blocks of 2h, the butterflies
// k < count of each (count = h: all of them).
[[gnu::always_inline]] inline void stage(double* re, double* im, std::size_t len, std::size_t h,
                                         const double* __restrict wr,
                                         const double* __restrict wi, std::size_t count) {
  for (std::size_t s = 0; s < len; s += 2 * h) {
    double* __restrict ar = re + s;
    double* __restrict ai = im + s;
    double* __restrict br = re + s + h;
    double* __restrict bi = im + s + h;
    // The four runs are disjoint, and disjoint from the twiddle tables.
#if !defined(__clang__)  // clang reads the same from the __restrict pointers
#pragma GCC ivdep
#endif
    for (std::size_t k = 0; k < count; ++k) {
      const double xr = br[k], xi = bi[k];
      const double tr = wr[k] * xr - wi[k] * xi;
      const double ti = wr[k] * xi + wi[k] * xr;
      const double ur = ar[k], ui = ai[k];
      ar[k] = ur + tr;
      ai[k] = ui + ti;
      br[k] = ur - tr;
      bi[k] = ui - ti;
    }
  }
}

// Stages h and 2h fused: each group of four values passes through both
// stages while in registers, halving the passes over memory. Groups k <
// count of each block of 4h (count = h: all of them).
[[gnu::always_inline]] inline void stage_pair(double* re, double* im, std::size_t len,
                                              std::size_t h, const double* __restrict w1r,
                                              const double* __restrict w1i,
                                              const double* __restrict w2r,
                                              const double* __restrict w2i, std::size_t count) {
  for (std::size_t s = 0; s < len; s += 4 * h) {
    double* __restrict r0 = re + s;
    double* __restrict r1 = re + s + h;
    double* __restrict r2 = re + s + 2 * h;
    double* __restrict r3 = re + s + 3 * h;
    double* __restrict i0 = im + s;
    double* __restrict i1 = im + s + h;
    double* __restrict i2 = im + s + 2 * h;
    double* __restrict i3 = im + s + 3 * h;
    // The eight runs are disjoint, and disjoint from the twiddle tables.
#if !defined(__clang__)  // clang reads the same from the __restrict pointers
#pragma GCC ivdep
#endif
    for (std::size_t k = 0; k < count; ++k) {
      const double wr = w1r[k], wi = w1i[k];
      // Stage h: (0, 1) and (2, 3), both with w_h[k].
      double tr = wr * r1[k] - wi * i1[k];
      double ti = wr * i1[k] + wi * r1[k];
      const double b0r = r0[k] + tr, b0i = i0[k] + ti;
      const double b1r = r0[k] - tr, b1i = i0[k] - ti;
      tr = wr * r3[k] - wi * i3[k];
      ti = wr * i3[k] + wi * r3[k];
      const double b2r = r2[k] + tr, b2i = i2[k] + ti;
      const double b3r = r2[k] - tr, b3i = i2[k] - ti;
      // Stage 2h: (0, 2) with w_2h[k], (1, 3) with w_2h[k + h].
      const double xr = w2r[k], xi = w2i[k];
      tr = xr * b2r - xi * b2i;
      ti = xr * b2i + xi * b2r;
      r0[k] = b0r + tr;
      i0[k] = b0i + ti;
      r2[k] = b0r - tr;
      i2[k] = b0i - ti;
      const double yr = w2r[k + h], yi = w2i[k + h];
      tr = yr * b3r - yi * b3i;
      ti = yr * b3i + yi * b3r;
      r1[k] = b1r + tr;
      i1[k] = b1i + ti;
      r3[k] = b1r - tr;
      i3[k] = b1i - ti;
    }
  }
}

// Stages 1 and 2, applied before the bit-reversal permutation. After it, the
// group of four consecutive values 4g … 4g+3 holds the inputs R, R + N/2,
// R + N/4 and R + 3N/4 (R = the reversal of g over log₂N − 2 bits), so the
// two stages are radix-4 butterflies on four runs of the natural order,
// contiguous in R. Each output goes to the natural position of the input it
// will be permuted with, so the permutation then lands every value where the
// in-place stages would have left it: the same operations on the same
// operands. A null src_im stands for zero imaginary parts.
template <std::size_t stride, bool has_im>
[[gnu::always_inline]] inline void first_two_natural_fixed(const double* src_re,
                                                           const double* src_im,
                                                           double* __restrict dre,
                                                           double* __restrict dim, std::size_t n,
                                                           const Twiddles& t, std::size_t r0,
                                                           std::size_t r1) {
  const double ar = t.re[0], ai = t.im[0];  // stage h = 1: w_1[0]
  const double br = t.re[1], bi = t.im[1];  // stage h = 2: w_2[0]
  const double cr = t.re[2], ci = t.im[2];  //               w_2[1]
  const std::size_t q = n / 4;
  for (std::size_t r = r0; r < r1; ++r) {
    // p0 … p3: the group's values in their order after the permutation.
    const double p0r = src_re[r * stride], p1r = src_re[(r + 2 * q) * stride];
    const double p2r = src_re[(r + q) * stride], p3r = src_re[(r + 3 * q) * stride];
    const double p0i = has_im ? src_im[r * stride] : 0.0;
    const double p1i = has_im ? src_im[(r + 2 * q) * stride] : 0.0;
    const double p2i = has_im ? src_im[(r + q) * stride] : 0.0;
    const double p3i = has_im ? src_im[(r + 3 * q) * stride] : 0.0;
    double tr = ar * p1r - ai * p1i;
    double ti = ar * p1i + ai * p1r;
    const double b0r = p0r + tr, b0i = p0i + ti;
    const double b1r = p0r - tr, b1i = p0i - ti;
    tr = ar * p3r - ai * p3i;
    ti = ar * p3i + ai * p3r;
    const double b2r = p2r + tr, b2i = p2i + ti;
    const double b3r = p2r - tr, b3i = p2i - ti;
    tr = br * b2r - bi * b2i;
    ti = br * b2i + bi * b2r;
    dre[r] = b0r + tr;
    dim[r] = b0i + ti;
    dre[r + q] = b0r - tr;
    dim[r + q] = b0i - ti;
    tr = cr * b3r - ci * b3i;
    ti = cr * b3i + ci * b3r;
    dre[r + 2 * q] = b1r + tr;
    dim[r + 2 * q] = b1i + ti;
    dre[r + 3 * q] = b1r - tr;
    dim[r + 3 * q] = b1i - ti;
  }
}

// The source layouts in use: split arrays, interleaved pairs, and real
// values alone. Groups [r0, r1) of the n / 4.
[[gnu::always_inline]] inline void first_two_natural(const double* sre, const double* sim,
                                                     std::size_t stride, double* dre, double* dim,
                                                     std::size_t n, const Twiddles& t, std::size_t r0,
                                                     std::size_t r1) {
  if (sim == nullptr)
    first_two_natural_fixed<1, false>(sre, sim, dre, dim, n, t, r0, r1);
  else if (stride == 2)
    first_two_natural_fixed<2, true>(sre, sim, dre, dim, n, t, r0, r1);
  else
    first_two_natural_fixed<1, true>(sre, sim, dre, dim, n, t, r0, r1);
}

void first_two_natural_baseline(const double* sre, const double* sim, std::size_t stride, double* dre,
                                double* dim, std::size_t n, const Twiddles& t, std::size_t r0,
                                std::size_t r1) {
  first_two_natural(sre, sim, stride, dre, dim, n, t, r0, r1);
}
__attribute__((target("avx2"))) void first_two_natural_avx2(const double* sre, const double* sim,
                                                           std::size_t stride, double* dre,
                                                           double* dim, std::size_t n,
                                                           const Twiddles& t, std::size_t r0,
                                                           std::size_t r1) {
  first_two_natural(sre, sim, stride, dre, dim, n, t, r0, r1);
}

// Values per block for the small stages: re, im and the tables stay in L2.
constexpr std::size_t kBlock = 2048;
constexpr std::size_t kCancelBlocks = 64;
// Butterfly groups of a large stage between two questions to the host.
constexpr std::size_t kStageRange = std::size_t{1} << 17;

// All stages from h = 4 on when the first two were done before the
// permutation (N ≥ 4), else all of them.
[[gnu::always_inline]] inline void run_stages(double* re, double* im, std::size_t n,
                                              const Twiddles& t) {
  const std::size_t block = std::min(n, kBlock);
  for (std::size_t b = 0; b < n; b += block) {
    // The small stages of a long transform take a good part of a second:
    // the host is asked every kCancelBlocks blocks.
    if (b != 0 && b % (kCancelBlocks * kBlock) == 0) base::check_cancel();
    std::size_t h = n >= 4 ? 4 : 1;
    for (; 4 * h <= block; h *= 4)
      stage_pair(re + b, im + b, block, h, t.re.data() + (h - 1), t.im.data() + (h - 1),
                 t.re.data() + (2 * h - 1), t.im.data() + (2 * h - 1), h);
    if (2 * h <= block) stage(re + b, im + b, block, h, t.re.data() + (h - 1), t.im.data() + (h - 1), h);
  }
  // The large stages, each a pass over the whole signal, run in ranges of
  // butterflies of one block at a time, with the host asked between them.
  std::size_t h = block;
  for (; 4 * h <= n; h *= 4) {
    const double* w1r = t.re.data() + (h - 1);
    const double* w1i = t.im.data() + (h - 1);
    const double* w2r = t.re.data() + (2 * h - 1);
    const double* w2i = t.im.data() + (2 * h - 1);
    for (std::size_t s = 0; s < n; s += 4 * h)
      for (std::size_t k0 = 0; k0 < h; k0 += kStageRange) {
        base::check_cancel();
        stage_pair(re + s + k0, im + s + k0, 4 * h, h, w1r + k0, w1i + k0, w2r + k0, w2i + k0,
                   std::min(kStageRange, h - k0));
      }
  }
  if (2 * h <= n) {
    const double* wr = t.re.data() + (h - 1);
    const double* wi = t.im.data() + (h - 1);
    for (std::size_t s = 0; s < n; s += 2 * h)
      for (std::size_t k0 = 0; k0 < h; k0 += kStageRange) {
        base::check_cancel();
        stage(re + s + k0, im + s + k0, 2 * h, h, wr + k0, wi + k0, std::min(kStageRange, h - k0));
      }
  }
}

void run_stages_baseline(double* re, double* im, std::size_t n, const Twiddles& t) {
  run_stages(re, im, n, t);
}
__attribute__((target("avx2"))) void run_stages_avx2(double* re, double* im, std::size_t n,
                                                     const Twiddles& t) {
  run_stages(re, im, n, t);
}

unsigned log2_exact(std::size_t n) { return static_cast<unsigned>(__builtin_ctzll(n)); }

// The low `bits` bits of x in reverse order.
inline std::size_t reverse_bits(std::size_t x, unsigned bits) {
  std::uint64_t v = __builtin_bswap64(static_cast<std::uint64_t>(x));
  v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
  v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
  v = ((v >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((v & 0x0F0F0F0F0F0F0F0Full) << 4);
  return static_cast<std::size_t>(v >> (64 - bits));
}

// Writes element i of the source (src_re[i·stride], src_im[i·stride]) to
// position reverse(i) of the destination; a null src_im stands for zeros.
// Large lengths go in tiles: with i = (a, b, c), a and c of kTileBits bits
// each, reverse(i) = (rev c, rev b, rev a). For each b a tile gathers runs of
// consecutive c and scatters runs of consecutive rev a, so memory is touched
// in runs instead of one cache line per element.
constexpr unsigned kTileBits = 5;
constexpr std::size_t kTilesPerCheck = std::size_t{1} << 7;

void gather_reversed(const double* src_re, const double* src_im, std::size_t stride, double* dst_re,
                     double* dst_im, std::size_t n) {
  const unsigned bits = log2_exact(n);
  if (src_im == nullptr) in_ranges(n, [&](std::size_t i0, std::size_t i1) { std::fill(dst_im + i0, dst_im + i1, 0.0); });
  if (bits < 2 * kTileBits + 1) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t r = bits == 0 ? 0 : reverse_bits(i, bits);
      dst_re[r] = src_re[i * stride];
      if (src_im != nullptr) dst_im[r] = src_im[i * stride];
    }
    return;
  }
  constexpr std::size_t q = std::size_t{1} << kTileBits;
  const unsigned mid = bits - 2 * kTileBits;
  alignas(64) double tile_re[q * q];
  alignas(64) double tile_im[q * q];
  std::size_t rev_q[q];
  for (std::size_t a = 0; a < q; ++a) rev_q[a] = reverse_bits(a, kTileBits);
  for (std::size_t b = 0; b < (std::size_t{1} << mid); ++b) {
    // A tile moves 2^10 values, with a cache miss for most; the permutation of a
    // long signal takes a good part of a second.
    if (b % kTilesPerCheck == 0) base::check_cancel();
    const std::size_t b_rev = reverse_bits(b, mid);
    for (std::size_t a = 0; a < q; ++a) {
      const std::size_t base = ((a << (mid + kTileBits)) | (b << kTileBits)) * stride;
      double* tr = tile_re + rev_q[a] * q;
      for (std::size_t c = 0; c < q; ++c) tr[c] = src_re[base + c * stride];
      if (src_im != nullptr) {
        double* ti = tile_im + rev_q[a] * q;
        for (std::size_t c = 0; c < q; ++c) ti[c] = src_im[base + c * stride];
      }
    }
    for (std::size_t c = 0; c < q; ++c) {
      const std::size_t base = (rev_q[c] << (mid + kTileBits)) | (b_rev << kTileBits);
      for (std::size_t a = 0; a < q; ++a) dst_re[base + a] = tile_re[a * q + c];
      if (src_im != nullptr)
        for (std::size_t a = 0; a < q; ++a) dst_im[base + a] = tile_im[a * q + c];
    }
  }
}

void scale(double* x, std::size_t n, double f) {
  in_ranges(n, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) x[i] = x[i] * f;
  });
}

// Fresh buffers of a few MiB come straight from the system and cost a page
// fault per 4 KiB on first touch, as much as the transform itself; each
// thread therefore keeps a few released buffers for its next transforms.
struct ScratchPool {
  static constexpr std::size_t kMaxBuffers = 4;
  static constexpr std::size_t kMaxLength = (std::size_t{1} << 21) + 256;  // 16 MiB
  std::vector<std::pair<std::size_t, std::unique_ptr<double[]>>> free;
};

thread_local ScratchPool scratch_pool;

class Scratch {
 public:
  // `lane` staggers the buffers that one transform uses together by 512
  // bytes each: large fresh buffers start at the same offset within a page,
  // and loads from one would then falsely wait on stores to another at the
  // same page offset (4 KiB aliasing), slowing the butterflies by half.
  explicit Scratch(std::size_t n, std::size_t lane = 0) : offset_(lane * 64) {
    const std::size_t need = n + offset_;
    auto& pool = scratch_pool.free;
    std::size_t best = pool.size();
    for (std::size_t i = 0; i < pool.size(); ++i)
      if (pool[i].first >= need && (best == pool.size() || pool[i].first < pool[best].first)) best = i;
    if (best < pool.size()) {
      cap_ = pool[best].first;
      p_ = std::move(pool[best].second);
      pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(best));
    } else {
      cap_ = need;
      p_.reset(new double[need]);
    }
  }
  ~Scratch() {
    auto& pool = scratch_pool.free;
    if (cap_ == 0 || cap_ > ScratchPool::kMaxLength) return;
    if (pool.size() == ScratchPool::kMaxBuffers) pool.erase(pool.begin());
    pool.emplace_back(cap_, std::move(p_));
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  double* get() { return p_.get() + offset_; }

 private:
  std::size_t offset_ = 0;
  std::size_t cap_ = 0;
  std::unique_ptr<double[]> p_;
};


// The whole radix-2 transform of the N values (src_re[i·stride],
// src_im[i·stride]) (a null src_im: zeros) into re and im, which may be the
// source itself: stages 1 and 2 into scratch in natural order, the
// permutation into re and im, the remaining stages, then the inverse scaling
// unless the caller folds it into its own final pass.
void radix2_from(const double* src_re, const double* src_im, std::size_t stride, double* re,
                 double* im, std::size_t n, bool inverse, bool scale_here = true) {
  if (n < 2) {
    if (n == 1) {
      re[0] = src_re[0];
      im[0] = src_im ? src_im[0] : 0.0;
    }
    return;
  }
  const auto tables = twiddles(n, inverse);
  const Twiddles& t = *tables;
  const bool avx2 = base::cpu::has_avx2();
  if (n >= 4) {
    Scratch nr(n, 2), ni(n, 3);
    // The first pass over a long signal (into fresh scratch, page faults
    // included) takes a good part of a second: it runs in ranges of groups,
    // with the host asked between them.
    in_ranges(n / 4, [&](std::size_t r0, std::size_t r1) {
      if (avx2)
        first_two_natural_avx2(src_re, src_im, stride, nr.get(), ni.get(), n, t, r0, r1);
      else
        first_two_natural_baseline(src_re, src_im, stride, nr.get(), ni.get(), n, t, r0, r1);
    });
    gather_reversed(nr.get(), ni.get(), 1, re, im, n);
  } else {
    gather_reversed(src_re, src_im, stride, re, im, n);
  }
  if (avx2)
    run_stages_avx2(re, im, n, t);
  else
    run_stages_baseline(re, im, n, t);
  if (inverse && scale_here) {
    const double f = 1.0 / static_cast<double>(n);
    scale(re, n, f);
    scale(im, n, f);
  }
}

void radix2(double* re, double* im, std::size_t n, bool inverse) {
  radix2_from(re, im, 1, re, im, n, inverse);
}

// ------------------------------------------------------------ mixed radix --
//
// Self-sorting (Stockham) passes on two buffers, one per factor p:
//   dst[q + m(kS + s)] = T_kq · Σ_j src[q + m(j + ps)] · E_jk,
// E_jk = exp(σ2πi·jk/p), T_kq = exp(σ2πi·kqS/N) (1 for k = 0).
// Loops run over q innermost, so every access is contiguous.

// The largest factor a mixed-radix length has (lengths are 7-smooth).
constexpr std::size_t kLargestFactor = 7;
// From this many q per group on, a pass sums whole runs of q at once.
constexpr std::size_t kRunPassMin = 8;

// One pass of factor p over a sub-length len = p·m, S = N / len.
struct StockhamPass {
  const double* sr;
  const double* si;
  double* dr;
  double* di;
  std::size_t m;
  std::size_t stride;  // S
  // exp(σ2πi·r/N) for r < N: every twiddle T_kq is one of these (kqS < N).
  const double* omr;
  const double* omi;
};

void pass_radix2(const StockhamPass& a) {
  const std::size_t m = a.m, stride = a.stride;
  const double* omr = a.omr;
  const double* omi = a.omi;
  for (std::size_t s = 0; s < stride; ++s) {
    const double* ar = a.sr + 2 * m * s;
    const double* ai = a.si + 2 * m * s;
    const double* br = ar + m;
    const double* bi = ai + m;
    double* o0r = a.dr + m * s;
    double* o0i = a.di + m * s;
    double* o1r = a.dr + m * (stride + s);
    double* o1i = a.di + m * (stride + s);
    for (std::size_t q = 0; q < m; ++q) {
      o0r[q] = ar[q] + br[q];
      o0i[q] = ai[q] + bi[q];
      const double xr = ar[q] - br[q], xi = ai[q] - bi[q];
      const double wr = omr[q * stride], wi = omi[q * stride];
      o1r[q] = xr * wr - xi * wi;
      o1i[q] = xr * wi + xi * wr;
    }
  }
}

// E_jk = exp(σ2πi·jk/p) at j·p + k.
void dft_matrix(std::size_t p, double sigma, std::vector<double>& er, std::vector<double>& ei) {
  er.resize(p * p);
  ei.resize(p * p);
  for (std::size_t j = 0; j < p; ++j)
    for (std::size_t k = 0; k < p; ++k) {
      const double angle = sigma * 2.0 * std::numbers::pi * static_cast<double>(j * k) / static_cast<double>(p);
      er[j * p + k] = std::cos(angle);
      ei[j * p + k] = std::sin(angle);
    }
}

// A pass of odd factor p, summing over j for a whole run of q at a time into
// accr and acci (m values each).
void pass_odd_runs(const StockhamPass& a, std::size_t p, const double* er, const double* ei,
                   std::vector<double>& accr, std::vector<double>& acci) {
  const std::size_t m = a.m, stride = a.stride;
  accr.resize(m);
  acci.resize(m);
  base::CancelCounter cancel(std::uint64_t{1} << 20);
  for (std::size_t s = 0; s < stride; ++s) {
    cancel.add(p * p * m);
    for (std::size_t k = 0; k < p; ++k) {
      std::fill(accr.begin(), accr.end(), 0.0);
      std::fill(acci.begin(), acci.end(), 0.0);
      for (std::size_t j = 0; j < p; ++j) {
        const double* xr = a.sr + m * (j + p * s);
        const double* xi = a.si + m * (j + p * s);
        const double wr = er[j * p + k], wi = ei[j * p + k];
        for (std::size_t q = 0; q < m; ++q) {
          accr[q] = accr[q] + (xr[q] * wr - xi[q] * wi);
          acci[q] = acci[q] + (xr[q] * wi + xi[q] * wr);
        }
      }
      double* outr = a.dr + m * (k * stride + s);
      double* outi = a.di + m * (k * stride + s);
      if (k == 0) {
        std::copy_n(accr.data(), m, outr);
        std::copy_n(acci.data(), m, outi);
      } else {
        for (std::size_t q = 0; q < m; ++q) {
          const std::size_t r = k * q * stride;
          const double tr = a.omr[r], ti = a.omi[r];
          outr[q] = tr * accr[q] - ti * acci[q];
          outi[q] = tr * acci[q] + ti * accr[q];
        }
      }
    }
  }
}

// The same sums for short runs of q: one group of p values at a time.
void pass_odd_groups(const StockhamPass& a, std::size_t p, const double* er, const double* ei) {
  const std::size_t m = a.m, stride = a.stride;
  double xr[kLargestFactor], xi[kLargestFactor];
  for (std::size_t s = 0; s < stride; ++s) {
    for (std::size_t q = 0; q < m; ++q) {
      for (std::size_t j = 0; j < p; ++j) {
        xr[j] = a.sr[q + m * (j + p * s)];
        xi[j] = a.si[q + m * (j + p * s)];
      }
      for (std::size_t k = 0; k < p; ++k) {
        double ar = 0.0, ai = 0.0;
        for (std::size_t j = 0; j < p; ++j) {
          const double wr = er[j * p + k], wi = ei[j * p + k];
          ar = ar + (xr[j] * wr - xi[j] * wi);
          ai = ai + (xr[j] * wi + xi[j] * wr);
        }
        const std::size_t out = q + m * (k * stride + s);
        if (k == 0) {
          a.dr[out] = ar;
          a.di[out] = ai;
        } else {
          const std::size_t r = k * q * stride;
          const double tr = a.omr[r], ti = a.omi[r];
          a.dr[out] = tr * ar - ti * ai;
          a.di[out] = tr * ai + ti * ar;
        }
      }
    }
  }
}

void mixed_radix(double* re, double* im, std::size_t n, const std::vector<std::size_t>& factors,
                 bool inverse) {
  const double sigma = inverse ? 1.0 : -1.0;
  // Four staggered buffers (see Scratch); every pass writes all N outputs.
  Scratch b0(n, 0), b1(n, 1), b2(n, 2), b3(n, 3);
  double* sr = b0.get();
  double* si = b1.get();
  double* dr = b2.get();
  double* di = b3.get();
  in_ranges(n, [&](std::size_t i0, std::size_t i1) {
    std::copy(re + i0, re + i1, sr + i0);
    std::copy(im + i0, im + i1, si + i0);
  });
  const auto roots_table = twiddles(n, inverse, TableKind::roots);
  const Twiddles& roots = *roots_table;
  std::vector<double> er, ei, accr, acci;
  std::size_t len = n;
  for (const std::size_t p : factors) {
    base::check_cancel();
    base::ensure(p <= kLargestFactor, "mixed-radix factors are at most 7");
    const StockhamPass pass{sr, si, dr, di, len / p, n / len, roots.re.data(), roots.im.data()};
    if (p == 2) {
      pass_radix2(pass);
    } else {
      dft_matrix(p, sigma, er, ei);
      if (pass.m >= kRunPassMin) pass_odd_runs(pass, p, er.data(), ei.data(), accr, acci);
      else pass_odd_groups(pass, p, er.data(), ei.data());
    }
    std::swap(sr, dr);
    std::swap(si, di);
    len = pass.m;
  }
  in_ranges(n, [&](std::size_t i0, std::size_t i1) {
    std::copy(sr + i0, sr + i1, re + i0);
    std::copy(si + i0, si + i1, im + i0);
  });
  if (inverse) {
    const double f = 1.0 / static_cast<double>(n);
    scale(re, n, f);
    scale(im, n, f);
  }
}

// ---------------------------------------------------------------- chirp-z --

std::size_t next_pow2(std::size_t x) {
  std::size_t p = 1;
  while (p < x) p *= 2;
  return p;
}

// exp(σiπ·j²/N) for j < N. It depends on j² only modulo 2N; reducing j²
// first keeps the angle below 2π, where its rounding is tiny, instead of
// letting it grow to about πN with its rounding error (about 1e-9 in every
// output at N = 10^6).
Twiddles compute_chirp(std::size_t n, bool inverse) {
  const double sigma = inverse ? 1.0 : -1.0;
  Twiddles w;
  w.allocate(n);
  const unsigned __int128 period = static_cast<unsigned __int128>(2) * n;
  for (std::size_t j0 = 0; j0 < n; j0 += kTableChunk) {
    base::check_cancel();
    for (std::size_t j = j0; j < std::min(n, j0 + kTableChunk); ++j) {
      const auto sq = static_cast<std::size_t>((static_cast<unsigned __int128>(j) * j) % period);
      const double angle = static_cast<double>(sq) * sigma * std::numbers::pi / static_cast<double>(n);
      w.re[j] = std::cos(angle);
      w.im[j] = std::sin(angle);
    }
  }
  return w;
}

// The forward transform of length M of b: b_0 = conj(w_0), b_j = b_{M−j} = conj(w_j).
Twiddles chirp_spectrum(const Twiddles& chirp) {
  const std::size_t n = chirp.re.size();
  const double* wr = chirp.re.data();
  const double* wi = chirp.im.data();
  const std::size_t m = next_pow2(2 * n - 1);
  Twiddles b;
  b.allocate(m);
  b.re[0] = wr[0];
  b.im[0] = -wi[0];
  in_ranges(n, [&](std::size_t j0, std::size_t j1) {
    for (std::size_t j = std::max<std::size_t>(j0, 1); j < j1; ++j) {
      b.re[j] = b.re[m - j] = wr[j];
      b.im[j] = b.im[m - j] = -wi[j];
    }
  });
  radix2(b.re.data(), b.im.data(), m, false);
  return b;
}

Twiddles compute_chirp_spectrum(std::size_t n, bool inverse) {
  return chirp_spectrum(*twiddles(n, inverse, TableKind::chirp));
}

// Up to this transform length the chirp and its spectrum are kept with the
// other tables; longer ones would crowd out the radix-2 tables they need.
constexpr std::size_t kCachedChirpLength = std::size_t{1} << 18;

void bluestein(double* re, double* im, std::size_t n, bool inverse) {
  std::shared_ptr<const Twiddles> chirp, spectrum;
  if (next_pow2(2 * n - 1) <= kCachedChirpLength) {
    chirp = twiddles(n, inverse, TableKind::chirp);
    spectrum = twiddles(n, inverse, TableKind::chirp_spectrum);
  } else {
    chirp = std::make_shared<const Twiddles>(compute_chirp(n, inverse));
    spectrum = std::make_shared<const Twiddles>(chirp_spectrum(*chirp));
  }
  const double* wr = chirp->re.data();
  const double* wi = chirp->im.data();
  const double* br = spectrum->re.data();
  const double* bi = spectrum->im.data();
  const std::size_t m = spectrum->re.size();
  std::vector<double> ar = zeros(m), ai = zeros(m);
  in_ranges(n, [&](std::size_t j0, std::size_t j1) {
    for (std::size_t j = j0; j < j1; ++j) {
      ar[j] = re[j] * wr[j] - im[j] * wi[j];
      ai[j] = re[j] * wi[j] + im[j] * wr[j];
    }
  });
  radix2(ar.data(), ai.data(), m, false);
  in_ranges(m, [&](std::size_t j0, std::size_t j1) {
    for (std::size_t j = j0; j < j1; ++j) {
      const double xr = ar[j], xi = ai[j];
      ar[j] = xr * br[j] - xi * bi[j];
      ai[j] = xr * bi[j] + xi * br[j];
    }
  });
  radix2(ar.data(), ai.data(), m, true);
  in_ranges(n, [&](std::size_t k0, std::size_t k1) {
    for (std::size_t k = k0; k < k1; ++k) {
      re[k] = wr[k] * ar[k] - wi[k] * ai[k];
      im[k] = wr[k] * ai[k] + wi[k] * ar[k];
    }
  });
  if (inverse) {
    const double f = 1.0 / static_cast<double>(n);
    scale(re, n, f);
    scale(im, n, f);
  }
}

Twiddles compute_table(std::size_t n, bool inverse, TableKind kind) {
  switch (kind) {
    case TableKind::roots: return compute_roots(n, inverse);
    case TableKind::chirp: return compute_chirp(n, inverse);
    case TableKind::chirp_spectrum: return compute_chirp_spectrum(n, inverse);
    default: return compute_twiddles(n, inverse);
  }
}

// ------------------------------------------------------ working memory --
//
// Every entry point asks for its whole working set before it allocates or
// copies anything, so a length beyond the memory is refused at once, with
// the size named.

bool power_of_two(std::size_t n) { return n >= 2 && (n & (n - 1)) == 0; }

// Doubles that the in-place transform of length n allocates at its peak
// besides the caller's two vectors: for radix 2 the stage table and two
// scratch vectors (2n each); for mixed radix four scratch vectors, the roots
// table and the accumulators of a pass; for the chirp-z transform the chirp
// (2n), its spectrum, the two work vectors and, while a work vector is
// transformed, the radix-2 table and scratch (2m each, m = next_pow2(2n - 1)).
// Tables and scratch kept for later calls of short lengths come on top, but
// their caches are bounded (64 MiB of tables, four scratch vectors of 16 MiB).
std::uint64_t transform_doubles(std::size_t n) {
  if (n < 2) return 0;
  if (power_of_two(n)) return base::bytes_for(n, 4);
  if (factor_small(n)) return base::bytes_for(n, 7);
  const std::uint64_t m = next_pow2(2 * n - 1);
  return base::bytes_plus(base::bytes_for(n, 2), base::bytes_for(m, 8));
}

// "a chirp-z transform of length 20000003", "a transform of length 1024".
std::string transform_name(std::size_t n) {
  const bool chirp_z = n >= 2 && !power_of_two(n) && !factor_small(n);
  return std::string(chirp_z ? "a chirp-z transform" : "a transform") + " of length " + std::to_string(n);
}

// Asks for the peak of an entry point that holds `held` values throughout
// and allocates `during` values beside a transform of length n and, once
// that is done, `after` values (its result), named by what(). The name is
// only made for a request large enough to be looked at (the many short
// transforms of a spectrogram pass here too).
template <class Name>
void require_working_set(std::uint64_t held, std::uint64_t during, std::size_t n, std::uint64_t after,
                         Name&& what) {
  const std::uint64_t peak = std::max(base::bytes_plus(during, transform_doubles(n)), after);
  const std::uint64_t bytes = base::bytes_for(base::bytes_plus(held, peak), sizeof(double));
  if (bytes > base::kAlwaysServed) base::require_memory(bytes, what());
}

// The one-dimensional entry points: the two parts of the signal throughout,
// then the result beside them (complex: interleaved; real: the half
// spectrum; inverse real: the real part itself), plus `held` of the caller's.
void require_kind(Kind kind, std::size_t n, std::uint64_t held) {
  const std::uint64_t parts = base::bytes_plus(base::bytes_for(n, 2), held);
  switch (kind) {
    case Kind::complex:
      return require_working_set(parts, 0, n, base::bytes_for(n, 2), [n] { return transform_name(n); });
    case Kind::real:
      return require_working_set(parts, 0, n, base::bytes_for(n / 2 + 1, 2),
                                 [n] { return "a real " + transform_name(n).substr(2); });
    case Kind::inverse_real:
      return require_working_set(parts, 0, n, 0, [n] { return "an inverse real " + transform_name(n).substr(2); });
  }
}

void transform(double* re, double* im, std::size_t n, bool inverse) {
  if (n < 2) return;
  if ((n & (n - 1)) == 0) return radix2(re, im, n, inverse);
  if (auto factors = factor_small(n)) return mixed_radix(re, im, n, *factors, inverse);
  bluestein(re, im, n, inverse);
}

bool complex_vector(const Tensor<double>& x) { return x.ndim() == 2 && x.shape()[1] == 2; }
bool complex_matrix(const Tensor<double>& x) { return x.ndim() == 3 && x.shape()[2] == 2; }

Tensor<double> transform_1d(const Tensor<double>& x, bool inverse) {
  const std::size_t n = x.shape()[0];
  // The two parts, then the interleaved result beside them.
  require_kind(Kind::complex, n, 0);
  if (n >= 2 && (n & (n - 1)) == 0) {
    // Unpacking folded into the first pass.
    Scratch re(n, 0), im(n, 1);
    radix2_from(x.raw(), x.raw() + 1, 2, re.get(), im.get(), n, inverse, false);
    // Packing applies the inverse's 1/N: the same products, one pass fewer.
    const double f = inverse ? 1.0 / static_cast<double>(n) : 1.0;
    std::vector<double> out = zeros(2 * n);
    in_ranges(n, [&](std::size_t k0, std::size_t k1) {
      for (std::size_t k = k0; k < k1; ++k) {
        out[2 * k] = inverse ? re.get()[k] * f : re.get()[k];
        out[2 * k + 1] = inverse ? im.get()[k] * f : im.get()[k];
      }
    });
    return Tensor<double>::from_vec_or_fault(std::move(out), {n, 2});
  }
  auto [re, im] = unpack_complex(x.as_slice(), n);
  transform(re.data(), im.data(), n, inverse);
  return pack_complex(re, im, n);
}

Tensor<double> transform_2d(const Tensor<double>& x, bool inverse) {
  const std::size_t rows = x.shape()[0], cols = x.shape()[1];
  if (rows == 0 || cols == 0) return Tensor<double>::from_vec_or_fault({}, x.shape());
  // The two parts; beside them a column's two parts and the larger working
  // set of the two lengths' transforms, then the interleaved result.
  const std::uint64_t parts = base::bytes_for(base::bytes_for(rows, cols), 2);
  const std::size_t longest = transform_doubles(rows) >= transform_doubles(cols) ? rows : cols;
  require_working_set(parts, base::bytes_for(rows, 2), longest, parts, [rows, cols] {
    return "a 2-D transform of " + std::to_string(rows) + " x " + std::to_string(cols) + " values";
  });
  auto [re, im] = unpack_complex(x.as_slice(), rows * cols);
  base::CancelCounter cancel(std::uint64_t{1} << 18);
  for (std::size_t r = 0; r < rows; ++r) {
    cancel.add(cols);
    transform(re.data() + r * cols, im.data() + r * cols, cols, inverse);
  }
  std::vector<double> cr(rows), ci(rows);
  for (std::size_t c = 0; c < cols; ++c) {
    cancel.add(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      cr[r] = re[r * cols + c];
      ci[r] = im[r * cols + c];
    }
    transform(cr.data(), ci.data(), rows, inverse);
    for (std::size_t r = 0; r < rows; ++r) {
      re[r * cols + c] = cr[r];
      im[r * cols + c] = ci[r];
    }
  }
  std::vector<double> out = zeros(2 * rows * cols);
  const double* rp = re.data();
  const double* ip = im.data();
  in_ranges(rows * cols, [&](std::size_t k0, std::size_t k1) {
    for (std::size_t k = k0; k < k1; ++k) {
      out[2 * k] = rp[k];
      out[2 * k + 1] = ip[k];
    }
  });
  return Tensor<double>::from_vec_or_fault(std::move(out), x.shape());
}

}  // namespace

std::optional<std::vector<std::size_t>> factor_small(std::size_t n) {
  std::vector<std::size_t> factors;
  if (n <= 1) return factors;
  for (const std::size_t p : {2, 3, 5, 7})
    while (n % p == 0) {
      factors.push_back(p);
      n /= p;
    }
  if (n != 1) return std::nullopt;
  return factors;
}

void require_memory(Kind kind, std::size_t n, std::uint64_t held) { require_kind(kind, n, held); }

void fft_radix2(std::span<double> re, std::span<double> im, bool inverse) {
  const std::size_t n = re.size();
  base::ensure(im.size() == n && (n & (n - 1)) == 0, "radix-2 transform takes two vectors of one power-of-two length");
  require_working_set(0, 0, n, 0, [n] { return transform_name(n); });
  radix2(re.data(), im.data(), n, inverse);
}

void fft_general(std::span<double> re, std::span<double> im, bool inverse) {
  base::ensure(im.size() == re.size(), "transform takes real and imaginary parts of one length");
  require_working_set(0, 0, re.size(), 0, [n = re.size()] { return transform_name(n); });
  transform(re.data(), im.data(), re.size(), inverse);
}

std::pair<std::vector<double>, std::vector<double>> unpack_complex(std::span<const double> data,
                                                                   std::size_t n) {
  base::ensure(data.size() / 2 >= n, "complex data holds at least n values");
  std::vector<double> re = zeros(n), im = zeros(n);
  in_ranges(n, [&](std::size_t k0, std::size_t k1) {
    for (std::size_t k = k0; k < k1; ++k) {
      re[k] = data[2 * k];
      im[k] = data[2 * k + 1];
    }
  });
  return {std::move(re), std::move(im)};
}

Tensor<double> pack_complex(std::span<const double> re, std::span<const double> im, std::size_t n) {
  base::ensure(re.size() >= n && im.size() >= n, "complex parts hold at least n values");
  std::vector<double> out = zeros(2 * n);
  in_ranges(n, [&](std::size_t k0, std::size_t k1) {
    for (std::size_t k = k0; k < k1; ++k) {
      out[2 * k] = re[k];
      out[2 * k + 1] = im[k];
    }
  });
  return Tensor<double>::from_vec(std::move(out), {n, 2});
}

Tensor<double> fft(const Tensor<double>& x) {
  if (!complex_vector(x)) throw CoreError::invalid_argument("fft expects input shape [N, 2] (complex interleaved)");
  return transform_1d(x, false);
}

Tensor<double> ifft(const Tensor<double>& x) {
  if (!complex_vector(x)) throw CoreError::invalid_argument("ifft expects input shape [N, 2] (complex interleaved)");
  return transform_1d(x, true);
}

Tensor<double> fft2(const Tensor<double>& x) {
  if (!complex_matrix(x)) throw CoreError::invalid_argument("fft2 expects input shape [M, N, 2]");
  return transform_2d(x, false);
}

Tensor<double> ifft2(const Tensor<double>& x) {
  if (!complex_matrix(x)) throw CoreError::invalid_argument("ifft2 expects input shape [M, N, 2]");
  return transform_2d(x, true);
}

Tensor<double> rfft(const Tensor<double>& x) {
  if (x.ndim() != 1) throw CoreError::invalid_argument("rfft expects a 1-D real input");
  const std::size_t n = x.numel();
  // Bin 0 of an empty signal does not exist.
  if (n == 0) throw CoreError::invalid_argument("rfft expects a non-empty input");
  // The two parts, then the half spectrum beside them.
  require_kind(Kind::real, n, 0);
  // The full complex transform of the signal with zero imaginary parts: its
  // bins, bit for bit. (Halving the length through a packed transform would
  // round differently.)
  if (n >= 2 && (n & (n - 1)) == 0) {
    Scratch re(n, 0), im(n, 1);
    radix2_from(x.raw(), nullptr, 1, re.get(), im.get(), n, false);
    return pack_complex({re.get(), n}, {im.get(), n}, n / 2 + 1);
  }
  std::vector<double> re = zeros(n), im = zeros(n);
  in_ranges(n, [&](std::size_t i0, std::size_t i1) { std::copy(x.raw() + i0, x.raw() + i1, re.data() + i0); });
  transform(re.data(), im.data(), n, false);
  return pack_complex(re, im, n / 2 + 1);
}

Tensor<double> irfft(const Tensor<double>& x, std::size_t n) {
  if (!complex_vector(x)) throw CoreError::invalid_argument("irfft expects input shape [N/2+1, 2]");
  const std::size_t k = x.shape()[0];
  if (k != n / 2 + 1) throw CoreError::invalid_argument("irfft: input length must equal n/2 + 1");
  // n = 0 would copy the one required bin into an empty signal.
  if (n == 0) throw CoreError::invalid_argument("irfft: output length n must be at least 1");
  // The two parts; the real part becomes the result.
  require_kind(Kind::inverse_real, n, 0);
  std::vector<double> re = zeros(n), im = zeros(n);
  const double* d = x.raw();
  in_ranges(k, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      re[b] = d[2 * b];
      im[b] = d[2 * b + 1];
    }
  });
  in_ranges(n - k, [&](std::size_t a0, std::size_t a1) {
    for (std::size_t a = k + a0; a < k + a1; ++a) {
      re[a] = re[n - a];
      im[a] = -im[n - a];
    }
  });
  transform(re.data(), im.data(), n, true);
  return Tensor<double>::from_vec_or_fault(std::move(re), {n});
}

}  // namespace voveve_zida::fft
