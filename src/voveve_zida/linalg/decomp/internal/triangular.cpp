#include "voveve_zida/linalg/decomp/internal/triangular.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/cancel.hpp"
#include "voveve_zida/linalg/decomp/internal/width.hpp"
#include "voveve_zida/linalg/internal/gemm_kernel.hpp"

namespace voveve_zida::linalg::decomp::triangular {
namespace {

// Many right-hand sides are solved in panels of kLanes·kVectors columns. Each
// row's running sum over the panel is held in vector registers while the
// factor row and the finished rows stream past, so every column still sees
// exactly the single-vector operations in order.
constexpr int kVectors = 12;

// Terms (factor entries times a row of the panel) between two questions to
// the host.
constexpr std::uint64_t kCancelStride = std::uint64_t{1} << 16;

// Lanes per vector: 4 doubles or 8 floats fill a 256-bit register. A panel is
// kVectors such vectors wide; the 128-bit base width covers it in four passes
// of a quarter each (its sixteen registers cannot hold a whole row of it).
template <class T>
constexpr int kLanes = 32 / sizeof(T);
template <class T>
constexpr std::size_t kPanelWidth = kVectors * kLanes<T>;

// The rows ahead that the substitution asks the cache for while it works on
// one: the panel is far larger than the first-level cache and is streamed
// from the second for every row.
constexpr std::size_t kAhead = 8;

// acc = y_i; for each term: acc = acc − coef[j]·y_j (product rounded first);
// with Divide, acc / d is stored.
template <class T, int W, int NV, bool Divide = false>
[[gnu::always_inline]] inline void subtract_terms(T* yi, const T* coef, const T* y0, std::size_t ldp,
                                                  std::size_t count, T d = T(1)) {
  typedef T V __attribute__((vector_size(W * sizeof(T))));
  typedef T VU __attribute__((vector_size(W * sizeof(T)), aligned(sizeof(T)), may_alias));
  V acc[NV];
  for (int v = 0; v < NV; ++v) acc[v] = *reinterpret_cast<const VU*>(yi + v * W);
  for (std::size_t j = 0; j < count; ++j) {
    const T f = coef[j];
    const T* yj = y0 + j * ldp;
    // Integer arithmetic: the rows ahead may lie past the panel's end, and a
    // prefetch never faults.
    const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(yj) + kAhead * ldp * sizeof(T);
    for (std::size_t o = 0; o < std::size_t(NV) * W * sizeof(T); o += 64)
      __builtin_prefetch(reinterpret_cast<const void*>(ahead + o));
    for (int v = 0; v < NV; ++v) acc[v] = acc[v] - *reinterpret_cast<const VU*>(yj + v * W) * f;
  }
  if constexpr (Divide)
    for (int v = 0; v < NV; ++v) acc[v] = acc[v] / d;
  for (int v = 0; v < NV; ++v) *reinterpret_cast<VU*>(yi + v * W) = acc[v];
}

// One pass over NV·W columns of the panel.
template <class T, int W, int NV>
[[gnu::always_inline]] inline void solve_columns(const T* a, std::size_t lda, std::size_t n, T* panel,
                                                 std::size_t ldp, bool forward) {
  // A panel of a large factor streams n²/2 terms: rows are counted by their terms.
  base::CancelCounter cancel(kCancelStride);
  if (forward) {
    for (std::size_t i = 1; i < n; ++i) {
      cancel.add(i);
      subtract_terms<T, W, NV>(panel + i * ldp, a + i * lda, panel, ldp, i);
    }
  } else {
    for (std::size_t i = n; i-- > 0;) {
      cancel.add(n - i);
      subtract_terms<T, W, NV, true>(panel + i * ldp, a + i * lda + i + 1, panel + (i + 1) * ldp, ldp,
                                     n - i - 1, a[i * lda + i]);
    }
  }
}

// A whole panel (kPanelWidth columns) in passes of NV vectors of W lanes.
template <class T, int W, int NV>
[[gnu::always_inline]] inline void solve_panel(const T* a, std::size_t lda, std::size_t n, T* panel,
                                               std::size_t ldp, bool forward) {
  constexpr std::size_t step = std::size_t(NV) * W;
  static_assert(kPanelWidth<T> % step == 0);
  for (std::size_t c = 0; c < kPanelWidth<T>; c += step)
    solve_columns<T, W, NV>(a, lda, n, panel + c, ldp, forward);
}

template <class T>
void solve_panel_baseline(const T* a, std::size_t lda, std::size_t n, T* panel, std::size_t ldp,
                          bool forward) {
  solve_panel<T, 16 / sizeof(T), kVectors / 2>(a, lda, n, panel, ldp, forward);
}
template <class T>
__attribute__((target("avx2"))) void solve_panel_avx2(const T* a, std::size_t lda, std::size_t n,
                                                      T* panel, std::size_t ldp, bool forward) {
  solve_panel<T, kLanes<T>, kVectors>(a, lda, n, panel, ldp, forward);
}

// Columns left over after the full panels: the plain loops.
template <class T>
void solve_columns_plain(const T* a, std::size_t lda, std::size_t n, T* y, std::size_t ldy,
                         std::size_t cw, bool forward) {
  base::CancelCounter cancel(kCancelStride);
  if (forward) {
    for (std::size_t i = 1; i < n; ++i) {
      cancel.add(i * cw);
      const T* row = a + i * lda;
      T* yi = y + i * ldy;
      for (std::size_t j = 0; j < i; ++j) {
        const T f = row[j];
        const T* yj = y + j * ldy;
        for (std::size_t c = 0; c < cw; ++c) yi[c] = yi[c] - f * yj[c];
      }
    }
  } else {
    for (std::size_t i = n; i-- > 0;) {
      cancel.add((n - i) * cw);
      const T* row = a + i * lda;
      T* yi = y + i * ldy;
      for (std::size_t j = i + 1; j < n; ++j) {
        const T f = row[j];
        const T* yj = y + j * ldy;
        for (std::size_t c = 0; c < cw; ++c) yi[c] = yi[c] - f * yj[c];
      }
      const T d = row[i];
      for (std::size_t c = 0; c < cw; ++c) yi[c] = yi[c] / d;
    }
  }
}

template <class T>
void solve_panel_on(width::Path path, const T* a, std::size_t lda, std::size_t n, T* panel,
                    std::size_t ldp, bool forward) {
  // AVX-512 processors take the 256-bit form as well: with 512-bit rows the
  // substitution, which streams its panel from the second-level cache, ran
  // about a tenth slower on an AVX-512 Xeon.
  if (path == width::Path::Avx512 || path == width::Path::Avx2)
    solve_panel_avx2<T>(a, lda, n, panel, ldp, forward);
  else
    solve_panel_baseline<T>(a, lda, n, panel, ldp, forward);
}

// Forward substitution in place, in blocks of rows: the terms of the rows
// above a block come first for every row of it, in ascending order, so the
// matrix-product kernel subtracts them over the whole width at once
// (x + y·(l·(−1)) is x − y·l exactly); the terms inside the block follow,
// a panel of columns at a time, the columns past the last panel by the plain
// loops.
constexpr std::size_t kForwardBlock = 48;

template <class T>
void forward_in_place(width::Path path, const T* a, std::size_t lda, std::size_t n, T* y,
                      std::size_t ldy, std::size_t w) {
  constexpr std::size_t P = kPanelWidth<T>;
  const std::size_t full = w / P * P;
  for (std::size_t r0 = 0; r0 < n; r0 += kForwardBlock) {
    base::check_cancel();
    const std::size_t r1 = std::min(n, r0 + kForwardBlock);
    blas::detail::gemm_accumulate_strided<T>(r1 - r0, w, r0, T(-1), a + r0 * lda, lda, y, ldy,
                                             y + r0 * ldy, ldy);
    const T* block = a + r0 * lda + r0;
    for (std::size_t c0 = 0; c0 < full; c0 += P)
      solve_panel_on(path, block, lda, r1 - r0, y + r0 * ldy + c0, ldy, true);
    if (full < w) solve_columns_plain(block, lda, r1 - r0, y + r0 * ldy + full, ldy, w - full, true);
  }
}

// The backward substitution streams every finished row for each new one, so
// the panels are copied into a contiguous buffer first.
template <class T>
void backward_many(const T* a, std::size_t n, T* y, std::size_t w) {
  constexpr std::size_t P = kPanelWidth<T>;
  const width::Path path = width::active_path();
  std::vector<T> panel(n * P);
  std::size_t c0 = 0;
  for (; c0 + P <= w; c0 += P) {
    for (std::size_t i = 0; i < n; ++i) std::copy_n(y + i * w + c0, P, panel.data() + i * P);
    solve_panel_on(path, a, n, n, panel.data(), P, false);
    for (std::size_t i = 0; i < n; ++i) std::copy_n(panel.data() + i * P, P, y + i * w + c0);
  }
  if (c0 < w) solve_columns_plain(a, n, n, y + c0, w, w - c0, false);
}

}  // namespace

template <class T>
void forward_unit_lower(const T* a, std::size_t n, T* y) {
  // Four rows at a time: their chains over the finished entries run side by
  // side, then the small triangle among them in order; each row still takes
  // its terms in ascending j, as one row alone does.
  std::size_t i = 1;
  for (; i + 4 <= n; i += 4) {
    const T* r0 = a + i * n;
    const T* r1 = r0 + n;
    const T* r2 = r1 + n;
    const T* r3 = r2 + n;
    T s0 = y[i], s1 = y[i + 1], s2 = y[i + 2], s3 = y[i + 3];
    for (std::size_t j = 0; j < i; ++j) {
      const T yj = y[j];
      s0 = s0 - r0[j] * yj;
      s1 = s1 - r1[j] * yj;
      s2 = s2 - r2[j] * yj;
      s3 = s3 - r3[j] * yj;
    }
    y[i] = s0;
    s1 = s1 - r1[i] * s0;
    s2 = s2 - r2[i] * s0;
    s3 = s3 - r3[i] * s0;
    y[i + 1] = s1;
    s2 = s2 - r2[i + 1] * s1;
    s3 = s3 - r3[i + 1] * s1;
    y[i + 2] = s2;
    y[i + 3] = s3 - r3[i + 2] * s2;
  }
  for (; i < n; ++i) {
    const T* row = a + i * n;
    T s = y[i];
    for (std::size_t j = 0; j < i; ++j) s = s - row[j] * y[j];
    y[i] = s;
  }
}

template <class T>
void forward_unit_lower_many(const T* a, std::size_t n, T* y, std::size_t w) {
  forward_in_place(width::active_path(), a, n, n, y, w, w);
}

template <class T>
void forward_unit_lower_many(const T* a, std::size_t lda, std::size_t n, T* y, std::size_t ldy,
                             std::size_t w) {
  forward_in_place(width::active_path(), a, lda, n, y, ldy, w);
}

template <class T>
void backward_upper(const T* a, std::size_t n, T* y) {
  for (std::size_t i = n; i-- > 0;) {
    const T* row = a + i * n;
    T s = y[i];
    for (std::size_t j = i + 1; j < n; ++j) s = s - row[j] * y[j];
    y[i] = s / row[i];
  }
}

template <class T>
void backward_upper_many(const T* a, std::size_t n, T* y, std::size_t w) {
  backward_many(a, n, y, w);
}

template <class T>
void lu_inverse(const T* lu, std::size_t n, const std::size_t* perm, T* out) {
  constexpr std::size_t P = kPanelWidth<T>;
  const width::Path path = width::active_path();
  bool lower_finite = true;
  for (std::size_t i = 0; i < n && lower_finite; ++i)
    for (std::size_t j = 0; j < i; ++j) lower_finite = lower_finite && std::isfinite(lu[i * n + j]);
  std::vector<T> panel(n * P);
  for (std::size_t c0 = 0; c0 < n; c0 += P) {
    // Panel column cc is e_{perm[c0 + cc]}, whose one sits in row c0 + cc;
    // columns past n stay zero and are dropped.
    std::fill(panel.begin(), panel.end(), T(0));
    const std::size_t w = std::min(P, n - c0);
    for (std::size_t cc = 0; cc < w; ++cc) panel[(c0 + cc) * P + cc] = T(1);
    // The panel is zero above row c0. With a finite L, every forward term
    // j < c0 subtracts a signed zero from +0 or from a one and changes
    // nothing, so the substitution may start at row c0 with the same result.
    const std::size_t start = lower_finite ? c0 : 0;
    forward_in_place(path, lu + start * n + start, n, n - start, panel.data() + start * P, P, P);
    solve_panel_on(path, lu, n, n, panel.data(), P, false);
    for (std::size_t r = 0; r < n; ++r) std::copy_n(panel.data() + r * P, w, out + r * n + c0);
  }
  // Back from pivot order to the columns of A⁻¹, one row at a time.
  std::vector<T> row(n);
  for (std::size_t r = 0; r < n; ++r) {
    T* xr = out + r * n;
    std::copy_n(xr, n, row.data());
    for (std::size_t i = 0; i < n; ++i) xr[perm[i]] = row[i];
  }
}

#define VOVEVE_ZIDA_TRIANGULAR(T)                                                   \
  template void forward_unit_lower<T>(const T*, std::size_t, T*);                   \
  template void forward_unit_lower_many<T>(const T*, std::size_t, T*, std::size_t); \
  template void forward_unit_lower_many<T>(const T*, std::size_t, std::size_t, T*,  \
                                           std::size_t, std::size_t);               \
  template void backward_upper<T>(const T*, std::size_t, T*);                       \
  template void backward_upper_many<T>(const T*, std::size_t, T*, std::size_t);      \
  template void lu_inverse<T>(const T*, std::size_t, const std::size_t*, T*);
VOVEVE_ZIDA_TRIANGULAR(double)
VOVEVE_ZIDA_TRIANGULAR(float)
#undef VOVEVE_ZIDA_TRIANGULAR

}  // namespace voveve_zida::linalg::decomp::triangular
