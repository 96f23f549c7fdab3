#include "voveve_zida/linalg/decomp/qr.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "base/cancel.hpp"
#include "voveve_zida/linalg/decomp/internal/scale.hpp"
#include "voveve_zida/linalg/decomp/internal/width.hpp"
#include "voveve_zida/linalg/internal/construct.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace voveve_zida::linalg::decomp::qr {
namespace {

using error::CoreError;

// Both thresholds below are fractions of the column's own scale in the
// input (column_scales), so that scaling a matrix (or one of its columns) by
// a power of two scales R (or that column of R) by it and leaves Q as it is.
// A column keeps a part of its own length against the earlier ones (full
// rank) when |R_kk| is above this fraction of its scale.
template <class T>
constexpr T rank_threshold = T(1000) * tensor::epsilon<T>;
// A column whose remaining norm is at most this fraction of its scale is
// the rounding left of a combination of the earlier ones: it gets no
// reflector. Anything larger is reflected, however small, since a
// reflector is exact whatever the norm it is built from, and skipping it
// would leave that much of the column out of Q·R.
template <class T>
constexpr T reflect_fraction = tensor::epsilon<T>;
// The diagonal entry of a built reflector lies in [1, 2].
template <class T>
constexpr T reflector_threshold = tensor::epsilon<T>;

// The scale of each column: its Euclidean length taken down to a power of two.
template <class T>
std::vector<T> column_scales(std::vector<T> lengths) {
  for (T& x : lengths) x = scale::power_of_two_below(x);
  return lengths;
}

// A column (or right-hand side) whose length lies within 2^±kBand is worked
// on as it is: its sum of squares, and that of the rounding left of it
// against the earlier columns (down to eps of its length), stay normal
// numbers. Any other is first divided by the power of two of its largest
// magnitude, which brings its length into [1, 2·√m). A power of two changes
// no bit of the work in between, so scaling the input by 2^k scales the
// results by it whichever side of the band it lies on.
template <class T>
constexpr int kBand = std::numeric_limits<T>::max_exponent / 4;

// The exponent to divide x[0], x[stride], … (count entries of Euclidean
// length `length`) by 2^that; 0 inside the band, for a zero length and for
// a NaN one (a non-finite entry, which spreads as it is).
template <class T>
int shift_for(const T* x, std::size_t count, std::size_t stride, T length) {
  if (!(length > T(0))) return 0;
  if (std::isfinite(length) && std::abs(std::ilogb(length)) <= kBand<T>) return 0;
  T big = T(0);
  for (std::size_t i = 0; i < count; ++i) big = std::max(big, std::abs(x[i * stride]));
  return std::ilogb(big);
}

// Each column's exponent for the m×n row-major matrix a; empty when every
// one is 0.
template <class T>
std::vector<int> column_shifts(const T* a, std::size_t m, std::size_t n, const std::vector<T>& lengths) {
  std::vector<int> out;
  base::CancelCounter cancel;
  for (std::size_t j = 0; j < n; ++j) {
    cancel.add(m + 1);
    const int e = shift_for(a + j, m, n, lengths[j]);
    if (e == 0) continue;
    if (out.empty()) out.assign(n, 0);
    out[j] = e;
  }
  return out;
}

// out = a with column j divided by 2^shifts[j]; out may be a.
template <class T>
void rescale_columns(const T* a, std::size_t m, std::size_t n, const std::vector<int>& shifts, T* out) {
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < m; ++i) {
    cancel.add(n + 1);
    for (std::size_t j = 0; j < n; ++j)
      out[i * n + j] = shifts[j] == 0 ? a[i * n + j] : std::ldexp(a[i * n + j], -shifts[j]);
  }
}

// The exponent of a right-hand side of `count` entries.
template <class T>
int vector_shift(const T* x, std::size_t count) {
  T sum = T(0);
  for (std::size_t i = 0; i < count; ++i) sum = sum + x[i] * x[i];
  const T length = scale::plain_sum_is_safe(sum) ? std::sqrt(sum) : scale::rescaled_length(x, count, 1);
  return shift_for(x, count, 1, length);
}

// The solution y of the rescaled problem in the input's units: y[j] times
// 2^(b_shift − shifts[j]). One beyond the floating-point range is refused;
// one below it is rounded, as any result is.
template <class T>
void unscale_solution(std::vector<T>& y, const std::vector<int>& shifts, int b_shift) {
  if (shifts.empty() && b_shift == 0) return;
  for (std::size_t j = 0; j < y.size(); ++j) {
    const int e = b_shift - (shifts.empty() ? 0 : shifts[j]);
    if (e == 0) continue;
    const T v = std::ldexp(y[j], e);
    if (std::isinf(v) && std::isfinite(y[j]))
      throw CoreError::refused("QR solve: the solution overflows the floating-point range");
    y[j] = v;
  }
}

// Each column's reflector floor: its scale times reflect_fraction.
template <class T>
std::vector<T> reflector_floors(const std::vector<T>& scales) {
  std::vector<T> out(scales.size());
  for (std::size_t k = 0; k < scales.size(); ++k) out[k] = reflect_fraction<T> * scales[k];
  return out;
}

// Whether every |R_kk| (rdiag[k·stride]) keeps its part of the column's
// scale (a NaN fails).
template <class T>
bool full_rank(const T* rdiag, std::size_t stride, const std::vector<T>& scales) {
  for (std::size_t k = 0; k < scales.size(); ++k)
    if (!(std::abs(rdiag[k * stride]) > rank_threshold<T> * scales[k])) return false;
  return true;
}

constexpr std::size_t kPanel = 32;

using width::active_path;
using width::Path;

// Trailing columns are reflected in blocks of this many, the block's column
// sums and then its factors held in vector registers across the rows.
constexpr std::size_t kBlockColumns = 32;

template <class T>
constexpr int kLanes = 32 / sizeof(T);

// The indices j < count of the panel's reflectors that were built, in order;
// returns how many.
inline std::size_t built_reflectors(const char* built, std::size_t count, std::size_t* ks) {
  std::size_t nk = 0;
  for (std::size_t j = 0; j < count; ++j)
    if (built[j]) ks[nk++] = j;
  return nk;
}

// The panel's reflectors applied to a contiguous block of kBlockColumns
// columns (row stride kBlockColumns; block row r is matrix row k0 + r).
// Reflector j (of `count`, skipped where not built) is v_j =
// vpack[j * rows + j ...] with pivot vkk[j], acting on block rows j onwards;
// every sum runs over ascending rows and every update is the same multiply
// and add as one reflector at a time, so the bits do not change.
// The reflectors are taken in pairs (a, b). The pass for a only reads:
// it forms a's update of each row in registers and sums b's products with
// it, without storing the row. The pass for b forms a's update again (the
// same multiply and add, so the same bits), then b's, and stores the row
// once, while summing the next reflector's products. A block streaming from
// L2 costs about three times as much per row when its rows are written back
// as when they are only read, so halving the stores outweighs the two extra
// operations per element, provided the pair's factors and sums stay in
// registers (the narrower forms therefore take a block in groups of
// columns). Only the first NV vectors of each row are worked on: the
// columns past them in a narrow last block are padding.
template <class T, int W, int NV>
[[gnu::always_inline]] inline void reflect_panel_pairs_body(const T* vpack, std::size_t rows, const T* vkk,
                                                            const char* built, std::size_t count, T* x) {
  typedef T V __attribute__((vector_size(W * sizeof(T))));
  typedef T VU __attribute__((vector_size(W * sizeof(T)), aligned(sizeof(T)), may_alias));
  std::size_t ks[kPanel];
  const std::size_t nk = built_reflectors(built, count, ks);
  if (nk == 0) return;
  // Reflector j's entry for block row r (r >= j) is at vpack[j * rows + r].
  auto column = [&](std::size_t j) { return vpack + j * rows; };
  V acc[NV];
  for (int c = 0; c < NV; ++c) acc[c] = V{} + T(0);
  {
    const T* va = column(ks[0]);
    for (std::size_t r = ks[0]; r < rows; ++r) {
      const T vi = va[r];
      const T* xr = x + r * kBlockColumns;
      for (int c = 0; c < NV; ++c) acc[c] = acc[c] + vi * *reinterpret_cast<const VU*>(xr + c * W);
    }
  }
  for (std::size_t t = 0; t < nk; t += 2) {
    // A pass streams every row of the block: on a tall matrix (a million
    // rows) the passes of one block take the better part of a second.
    base::check_cancel();
    const std::size_t a = ks[t];
    const T* va = column(a);
    V fa[NV];
    for (int c = 0; c < NV; ++c) fa[c] = -acc[c] / vkk[a];
    if (t + 1 == nk) {
      for (std::size_t r = a; r < rows; ++r) {
        const T vai = va[r];
        T* xr = x + r * kBlockColumns;
        for (int c = 0; c < NV; ++c) {
          VU* p = reinterpret_cast<VU*>(xr + c * W);
          *p = *p + fa[c] * vai;
        }
      }
      return;
    }
    const std::size_t b = ks[t + 1];
    const T* vb = column(b);
    for (int c = 0; c < NV; ++c) acc[c] = V{} + T(0);
    for (std::size_t r = b; r < rows; ++r) {
      const T vai = va[r], vbi = vb[r];
      const T* xr = x + r * kBlockColumns;
      for (int c = 0; c < NV; ++c) {
        const V y = *reinterpret_cast<const VU*>(xr + c * W) + fa[c] * vai;
        acc[c] = acc[c] + vbi * y;
      }
    }
    V fb[NV];
    for (int c = 0; c < NV; ++c) fb[c] = -acc[c] / vkk[b];
    for (std::size_t r = a; r < b; ++r) {
      const T vai = va[r];
      T* xr = x + r * kBlockColumns;
      for (int c = 0; c < NV; ++c) {
        VU* p = reinterpret_cast<VU*>(xr + c * W);
        *p = *p + fa[c] * vai;
      }
    }
    const bool more = t + 2 < nk;
    const std::size_t next = more ? ks[t + 2] : rows;
    for (std::size_t r = b; r < next; ++r) {
      const T vai = va[r], vbi = vb[r];
      T* xr = x + r * kBlockColumns;
      for (int c = 0; c < NV; ++c) {
        VU* p = reinterpret_cast<VU*>(xr + c * W);
        *p = (*p + fa[c] * vai) + fb[c] * vbi;
      }
    }
    if (!more) return;
    const T* vn = column(next);
    for (int c = 0; c < NV; ++c) acc[c] = V{} + T(0);
    for (std::size_t r = next; r < rows; ++r) {
      const T vai = va[r], vbi = vb[r], vni = vn[r];
      T* xr = x + r * kBlockColumns;
      for (int c = 0; c < NV; ++c) {
        VU* p = reinterpret_cast<VU*>(xr + c * W);
        const V z = (*p + fa[c] * vai) + fb[c] * vbi;
        *p = z;
        acc[c] = acc[c] + vni * z;
      }
    }
  }
}

// The pair schedule with the block's two column halves one pass apart: while
// one half takes a read-only pass the other takes a storing pass, so the
// arithmetic of the one overlaps the write-backs of the other (qr 1000: 55.5
// to 51 ms). Each half still sees exactly the passes of
// reflect_panel_pairs_body, in the same order, so the bits do not change.
namespace dual {
// What a pass does to a run of rows: the updates x += f_l·v_l it applies
// (l from `first`, `count` of them, in order), whether it stores the rows,
// and whether it sums the pass's reflector's products with them. The last
// two kinds (the pair's second update alone) occur only in forming Q.
enum Kind : int { kSum, kRead, kStore1, kStore2, kStore2Sum, kStore1b, kStore1bSum, kIdle };
template <int K>
struct Does {
  static constexpr bool active = K != kIdle;
  static constexpr int first = K == kStore1b || K == kStore1bSum ? 1 : 0;
  static constexpr int count = K == kSum || K == kIdle ? 0 : K == kStore2 || K == kStore2Sum ? 2 : 1;
  static constexpr bool store = K != kSum && K != kRead && K != kIdle;
  static constexpr bool sum = K == kSum || K == kRead || K == kStore2Sum || K == kStore1bSum;
};
struct Seg {
  std::size_t r0, r1;
  int kind;
};
template <class T>
struct Pass {
  Seg seg[3];
  int nseg;
  const T* v[2];   // the updates' reflectors, by row
  const T* vsum;   // the reflector whose sums the pass forms
  int slot;        // the factor slot those sums set after the pass, or -1
  T pivot;         // that reflector's pivot
};
// One half's factors (the pair's two) and running sums.
template <class T, int HW>
struct Half {
  alignas(64) T f[2][HW];
  alignas(64) T acc[HW];
};
}  // namespace dual

// Rows [r0, r1): the first half of each row (H vectors) takes pass p0's
// kind K0, the second half pass p1's kind K1.
template <class T, int W, int H, int K0, int K1>
[[gnu::always_inline]] inline void dual_rows(T* x, std::size_t r0, std::size_t r1, const dual::Pass<T>& p0,
                                             dual::Half<T, H * W>& h0, const dual::Pass<T>& p1,
                                             dual::Half<T, H * W>& h1) {
  using D0 = dual::Does<K0>;
  using D1 = dual::Does<K1>;
  typedef T V __attribute__((vector_size(W * sizeof(T))));
  typedef T VU __attribute__((vector_size(W * sizeof(T)), aligned(sizeof(T)), may_alias));
  V f0[2][H], f1[2][H], a0[H], a1[H];
  for (int c = 0; c < H; ++c) {
    for (int l = D0::first; l < D0::first + D0::count; ++l) f0[l][c] = *reinterpret_cast<const VU*>(h0.f[l] + c * W);
    for (int l = D1::first; l < D1::first + D1::count; ++l) f1[l][c] = *reinterpret_cast<const VU*>(h1.f[l] + c * W);
    if constexpr (D0::sum) a0[c] = *reinterpret_cast<const VU*>(h0.acc + c * W);
    if constexpr (D1::sum) a1[c] = *reinterpret_cast<const VU*>(h1.acc + c * W);
  }
  for (std::size_t r = r0; r < r1; ++r) {
    T* xr = x + r * kBlockColumns;
    if constexpr (D0::active) {
      T v0[2] = {}, s0 = T(0);
      for (int l = D0::first; l < D0::first + D0::count; ++l) v0[l] = p0.v[l][r];
      if constexpr (D0::sum) s0 = p0.vsum[r];
      for (int c = 0; c < H; ++c) {
        VU* p = reinterpret_cast<VU*>(xr + c * W);
        V y = *p;
        for (int l = D0::first; l < D0::first + D0::count; ++l) y = y + f0[l][c] * v0[l];
        if constexpr (D0::store) *p = y;
        if constexpr (D0::sum) a0[c] = a0[c] + s0 * y;
      }
    }
    if constexpr (D1::active) {
      T v1[2] = {}, s1 = T(0);
      for (int l = D1::first; l < D1::first + D1::count; ++l) v1[l] = p1.v[l][r];
      if constexpr (D1::sum) s1 = p1.vsum[r];
      for (int c = 0; c < H; ++c) {
        VU* p = reinterpret_cast<VU*>(xr + (H + c) * W);
        V y = *p;
        for (int l = D1::first; l < D1::first + D1::count; ++l) y = y + f1[l][c] * v1[l];
        if constexpr (D1::store) *p = y;
        if constexpr (D1::sum) a1[c] = a1[c] + s1 * y;
      }
    }
  }
  for (int c = 0; c < H; ++c) {
    if constexpr (D0::sum) *reinterpret_cast<VU*>(h0.acc + c * W) = a0[c];
    if constexpr (D1::sum) *reinterpret_cast<VU*>(h1.acc + c * W) = a1[c];
  }
}

// Kinds up to kStore2Sum, or all of them where Q is formed.
template <class T, int W, int H, bool AllKinds, int K0>
[[gnu::always_inline]] inline void dual_rows_k1(int k1, T* x, std::size_t r0, std::size_t r1,
                                                const dual::Pass<T>& p0, dual::Half<T, H * W>& h0,
                                                const dual::Pass<T>& p1, dual::Half<T, H * W>& h1) {
  using namespace dual;
  switch (k1) {
    case kSum: dual_rows<T, W, H, K0, kSum>(x, r0, r1, p0, h0, p1, h1); break;
    case kRead: dual_rows<T, W, H, K0, kRead>(x, r0, r1, p0, h0, p1, h1); break;
    case kStore1: dual_rows<T, W, H, K0, kStore1>(x, r0, r1, p0, h0, p1, h1); break;
    case kStore2: dual_rows<T, W, H, K0, kStore2>(x, r0, r1, p0, h0, p1, h1); break;
    case kStore2Sum: dual_rows<T, W, H, K0, kStore2Sum>(x, r0, r1, p0, h0, p1, h1); break;
    case kStore1b: if constexpr (AllKinds) dual_rows<T, W, H, K0, kStore1b>(x, r0, r1, p0, h0, p1, h1); break;
    case kStore1bSum: if constexpr (AllKinds) dual_rows<T, W, H, K0, kStore1bSum>(x, r0, r1, p0, h0, p1, h1); break;
    default: if constexpr (K0 != kIdle) dual_rows<T, W, H, K0, kIdle>(x, r0, r1, p0, h0, p1, h1); break;
  }
}

template <class T, int W, int H, bool AllKinds>
[[gnu::always_inline]] inline void dual_dispatch(int k0, int k1, T* x, std::size_t r0, std::size_t r1,
                                                 const dual::Pass<T>& p0, dual::Half<T, H * W>& h0,
                                                 const dual::Pass<T>& p1, dual::Half<T, H * W>& h1) {
  using namespace dual;
  switch (k0) {
    case kSum: dual_rows_k1<T, W, H, AllKinds, kSum>(k1, x, r0, r1, p0, h0, p1, h1); break;
    case kRead: dual_rows_k1<T, W, H, AllKinds, kRead>(k1, x, r0, r1, p0, h0, p1, h1); break;
    case kStore1: dual_rows_k1<T, W, H, AllKinds, kStore1>(k1, x, r0, r1, p0, h0, p1, h1); break;
    case kStore2: dual_rows_k1<T, W, H, AllKinds, kStore2>(k1, x, r0, r1, p0, h0, p1, h1); break;
    case kStore2Sum: dual_rows_k1<T, W, H, AllKinds, kStore2Sum>(k1, x, r0, r1, p0, h0, p1, h1); break;
    case kStore1b:
      if constexpr (AllKinds) dual_rows_k1<T, W, H, AllKinds, kStore1b>(k1, x, r0, r1, p0, h0, p1, h1);
      break;
    case kStore1bSum:
      if constexpr (AllKinds) dual_rows_k1<T, W, H, AllKinds, kStore1bSum>(k1, x, r0, r1, p0, h0, p1, h1);
      break;
    default: dual_rows_k1<T, W, H, AllKinds, kIdle>(k1, x, r0, r1, p0, h0, p1, h1); break;
  }
}

// Runs one half's np passes on each half of the block x, the second half
// one pass behind the first.
template <class T, int W, int H, bool AllKinds>
[[gnu::always_inline]] inline void run_dual(const dual::Pass<T>* passes, int np, T* x) {
  using namespace dual;
  Half<T, H * W> half[2];
  const Pass<T> idle{{{0, 0, kIdle}}, 1, {nullptr, nullptr}, nullptr, -1, T(0)};
  auto finish = [&](const Pass<T>& p, Half<T, H * W>& h) {
    if (p.slot < 0) return;
    for (int c = 0; c < H * W; ++c) h.f[p.slot][c] = -h.acc[c] / p.pivot;
  };
  auto kind_at = [](const Pass<T>& p, std::size_t r) {
    for (int i = 0; i < p.nseg; ++i)
      if (p.seg[i].r0 <= r && r < p.seg[i].r1) return p.seg[i].kind;
    return static_cast<int>(kIdle);
  };
  for (int step = 0; step <= np; ++step) {
    // Each step streams every row of the block (see the pair schedule).
    base::check_cancel();
    const Pass<T>& p0 = step < np ? passes[step] : idle;
    const Pass<T>& p1 = step > 0 ? passes[step - 1] : idle;
    std::fill_n(half[0].acc, H * W, T(0));
    std::fill_n(half[1].acc, H * W, T(0));
    // Runs of rows on which both halves' kinds stay the same.
    std::size_t bounds[12];  // at most three runs per pass
    int nbnd = 0;
    for (int i = 0; i < p0.nseg; ++i) bounds[nbnd++] = p0.seg[i].r0, bounds[nbnd++] = p0.seg[i].r1;
    for (int i = 0; i < p1.nseg; ++i) bounds[nbnd++] = p1.seg[i].r0, bounds[nbnd++] = p1.seg[i].r1;
    for (int i = 1; i < nbnd; ++i)  // insertion sort: a dozen entries at most
      for (int j = i; j > 0 && bounds[j] < bounds[j - 1]; --j) std::swap(bounds[j], bounds[j - 1]);
    for (int i = 0; i + 1 < nbnd; ++i) {
      const std::size_t r0 = bounds[i], r1 = bounds[i + 1];
      if (r0 < r1)
        dual_dispatch<T, W, H, AllKinds>(kind_at(p0, r0), kind_at(p1, r0), x, r0, r1, p0, half[0], p1, half[1]);
    }
    finish(p0, half[0]);
    finish(p1, half[1]);
  }
}

template <class T, int W, int NV>
[[gnu::always_inline]] inline void reflect_panel_dual_body(const T* vpack, std::size_t rows, const T* vkk,
                                                           const char* built, std::size_t count, T* x) {
  using namespace dual;
  static_assert(NV % 2 == 0);
  std::size_t ks[kPanel];
  const std::size_t nk = built_reflectors(built, count, ks);
  if (nk == 0) return;
  auto column = [&](std::size_t j) { return vpack + j * rows; };
  // The passes of one half: the first sums, then per pair a read-only pass
  // and a storing one (a lone last reflector: one storing pass).
  Pass<T> passes[kPanel + 2];
  int np = 0;
  passes[np++] = Pass<T>{{{ks[0], rows, kSum}}, 1, {nullptr, nullptr}, column(ks[0]), 0, vkk[ks[0]]};
  for (std::size_t t = 0; t < nk; t += 2) {
    const std::size_t a = ks[t];
    if (t + 1 == nk) {
      passes[np++] = Pass<T>{{{a, rows, kStore1}}, 1, {column(a), nullptr}, nullptr, -1, T(0)};
      break;
    }
    const std::size_t b = ks[t + 1];
    passes[np++] = Pass<T>{{{b, rows, kRead}}, 1, {column(a), nullptr}, column(b), 1, vkk[b]};
    if (t + 2 < nk) {
      const std::size_t c = ks[t + 2];
      passes[np++] = Pass<T>{{{a, b, kStore1}, {b, c, kStore2}, {c, rows, kStore2Sum}}, 3, {column(a), column(b)},
                             column(c), 0, vkk[c]};
    } else {
      passes[np++] = Pass<T>{{{a, b, kStore1}, {b, rows, kStore2}}, 2, {column(a), column(b)}, nullptr, -1, T(0)};
    }
  }
  run_dual<T, W, NV / 2, false>(passes, np, x);
}

// The pair schedule below 512 bits, on groups of four vectors' columns (16
// doubles or 32 floats at 256 bits) one after the other: a group's two
// factors and sums then stay in the 16 registers with the rows'
// multipliers, where a whole block's would not, and the halved write-backs
// pay for the extra operations (qr 1000 at 256 bits: 66 to 62 ms). A
// group's columns see the same passes as in one sweep of the block, so the
// bits do not change.
// A block of more bytes than this streams from beyond the second-level
// cache on every pass. Then one sweep of all its columns, whose lines of a
// row are fetched together, beats groups of columns swept one after the
// other, although the pair's factors and sums no longer all stay in
// registers (qr 100000x51: 175 to 155 ms, 20000x200: 280 to 210 ms at 256
// bits); within that cache the groups are as fast or faster.
constexpr std::size_t kStreamingBlockBytes = std::size_t(512) << 10;

template <class T, int W>
[[gnu::always_inline]] inline void reflect_panel_groups(const T* vpack, std::size_t rows, const T* vkk,
                                                        const char* built, std::size_t count, T* x,
                                                        std::size_t width) {
  constexpr std::size_t G = 4 * W;
  if constexpr (kBlockColumns / W == 8) {
    if (rows * kBlockColumns * sizeof(T) > kStreamingBlockBytes) {
      switch ((width + W - 1) / W) {
        case 1: reflect_panel_pairs_body<T, W, 1>(vpack, rows, vkk, built, count, x); break;
        case 2: reflect_panel_pairs_body<T, W, 2>(vpack, rows, vkk, built, count, x); break;
        case 3: reflect_panel_pairs_body<T, W, 3>(vpack, rows, vkk, built, count, x); break;
        case 4: reflect_panel_pairs_body<T, W, 4>(vpack, rows, vkk, built, count, x); break;
        case 5: reflect_panel_pairs_body<T, W, 5>(vpack, rows, vkk, built, count, x); break;
        case 6: reflect_panel_pairs_body<T, W, 6>(vpack, rows, vkk, built, count, x); break;
        case 7: reflect_panel_pairs_body<T, W, 7>(vpack, rows, vkk, built, count, x); break;
        default: reflect_panel_pairs_body<T, W, 8>(vpack, rows, vkk, built, count, x); break;
      }
      return;
    }
  }
  for (std::size_t c0 = 0; c0 < width; c0 += G) {
    T* xg = x + c0;
    switch ((std::min(width - c0, G) + W - 1) / W) {
      case 1: reflect_panel_pairs_body<T, W, 1>(vpack, rows, vkk, built, count, xg); break;
      case 2: reflect_panel_pairs_body<T, W, 2>(vpack, rows, vkk, built, count, xg); break;
      case 3: reflect_panel_pairs_body<T, W, 3>(vpack, rows, vkk, built, count, xg); break;
      default: reflect_panel_pairs_body<T, W, 4>(vpack, rows, vkk, built, count, xg); break;
    }
  }
}

template <class T>
void reflect_panel_baseline(const T* vpack, std::size_t rows, const T* vkk, const char* built,
                            std::size_t count, T* x, std::size_t width) {
  reflect_panel_groups<T, 16 / sizeof(T)>(vpack, rows, vkk, built, count, x, width);
}
template <class T>
__attribute__((target("avx2"))) void reflect_panel_avx2(const T* vpack, std::size_t rows, const T* vkk,
                                                        const char* built, std::size_t count, T* x,
                                                        std::size_t width) {
  reflect_panel_groups<T, kLanes<T>>(vpack, rows, vkk, built, count, x, width);
}

template <class T>
__attribute__((target("avx512f"))) void reflect_panel_avx512(const T* vpack, std::size_t rows, const T* vkk,
                                                             const char* built, std::size_t count, T* x,
                                                             std::size_t width) {
  constexpr int W = 2 * kLanes<T>;
  static_assert(kBlockColumns / W <= 4);
  switch ((width + W - 1) / W) {
    case 1: reflect_panel_pairs_body<T, W, 1>(vpack, rows, vkk, built, count, x); break;
    case 2: reflect_panel_dual_body<T, W, 2>(vpack, rows, vkk, built, count, x); break;
    case 3:
      if constexpr (kBlockColumns / W >= 3) reflect_panel_pairs_body<T, W, 3>(vpack, rows, vkk, built, count, x);
      break;
    default: reflect_panel_dual_body<T, W, kBlockColumns / W>(vpack, rows, vkk, built, count, x); break;
  }
}

// Every width does the same multiply and add per element in the same order.
// The block's columns from `width` on are padding, which need not be kept,
// or lie outside x's block.
template <class T>
void reflect_panel(const T* vpack, std::size_t rows, const T* vkk, const char* built, std::size_t count, T* x,
                   std::size_t width) {
  const Path path = active_path();
  if (path == Path::Avx512)
    reflect_panel_avx512<T>(vpack, rows, vkk, built, count, x, width);
  else if (path == Path::Avx2)
    reflect_panel_avx2<T>(vpack, rows, vkk, built, count, x, width);
  else
    reflect_panel_baseline<T>(vpack, rows, vkk, built, count, x, width);
}

// ---- Forming Q ----
// Q = H_0·H_1·…·H_{n−1} is formed by applying the reflectors to the identity
// in descending order, kBlockColumns columns at a time in a contiguous block
// (row stride kBlockColumns, block row r = matrix row r). Reflector k's
// entry for row r (r >= k) is vpack[k * m + r]; it acts on rows k onwards.
// Each reflector's sums are formed, in ascending rows from zero, while the
// rows are updated by the reflectors before it, so the block streams
// through the cache once per reflector (the 512-bit form: once per pair, as
// in the trailing update).

// Rows [r0, r1) of the block receive x += f[l]·v[l][r] for l < L in order;
// Store writes them back, Sum carries acc (Σ vsum[r]·x[r]) through them.
template <class T, int W, int L, bool Store, bool Sum>
[[gnu::always_inline]] inline void apply_rows(T* x, std::size_t r0, std::size_t r1, const T* const* v,
                                              const T (*f)[kBlockColumns], const T* vsum, T* acc_io) {
  typedef T V __attribute__((vector_size(W * sizeof(T))));
  typedef T VU __attribute__((vector_size(W * sizeof(T)), aligned(sizeof(T)), may_alias));
  constexpr int NV = static_cast<int>(kBlockColumns) / W;
  constexpr int NL = L > 0 ? L : 1;
  V fv[NL][NV], acc[NV];
  for (int l = 0; l < L; ++l)
    for (int c = 0; c < NV; ++c) fv[l][c] = *reinterpret_cast<const VU*>(f[l] + c * W);
  if constexpr (Sum)
    for (int c = 0; c < NV; ++c) acc[c] = *reinterpret_cast<const VU*>(acc_io + c * W);
  for (std::size_t r = r0; r < r1; ++r) {
    T vr[NL];
    for (int l = 0; l < L; ++l) vr[l] = v[l][r];
    T* xr = x + r * kBlockColumns;
    for (int c = 0; c < NV; ++c) {
      VU* p = reinterpret_cast<VU*>(xr + c * W);
      V y = *p;
      for (int l = 0; l < L; ++l) y = y + fv[l][c] * vr[l];
      if constexpr (Store) *p = y;
      if constexpr (Sum) acc[c] = acc[c] + vsum[r] * y;
    }
  }
  if constexpr (Sum)
    for (int c = 0; c < NV; ++c) *reinterpret_cast<VU*>(acc_io + c * W) = acc[c];
}

template <class T, int W, bool Store, bool Sum>
[[gnu::always_inline]] inline void apply_segment(std::size_t count, T* x, std::size_t r0, std::size_t r1,
                                                 const T* const* v, const T (*f)[kBlockColumns], const T* vsum,
                                                 T* acc) {
  if (r0 >= r1) return;
  if (count == 0)
    apply_rows<T, W, 0, Store, Sum>(x, r0, r1, v, f, vsum, acc);
  else
    apply_rows<T, W, 1, Store, Sum>(x, r0, r1, v, f, vsum, acc);
}

// The reflectors ks[0] > ks[1] > … (nk of them, pivots piv[k]) applied in
// that order to the block x of m rows, one pass each: the pass for k
// updates rows k onwards and stores them while forming the next
// reflector's sums, which start at rows k does not reach.
template <class T, int W>
[[gnu::always_inline]] inline void form_q_block_body(const T* vpack, std::size_t m, const std::size_t* ks,
                                                     std::size_t nk, const T* piv, T* x) {
  if (nk == 0) return;
  auto column = [&](std::size_t k) { return vpack + k * m; };
  alignas(64) T acc[kBlockColumns];
  alignas(64) T f[1][kBlockColumns];
  const T* v[1] = {nullptr};
  std::fill_n(acc, kBlockColumns, T(0));
  apply_segment<T, W, false, true>(0, x, ks[0], m, v, f, column(ks[0]), acc);
  for (std::size_t t = 0; t < nk; ++t) {
    const std::size_t k = ks[t];
    v[0] = column(k);
    for (std::size_t c = 0; c < kBlockColumns; ++c) f[0][c] = -acc[c] / piv[k];
    std::fill_n(acc, kBlockColumns, T(0));
    if (t + 1 < nk) {
      const std::size_t kn = ks[t + 1];
      apply_segment<T, W, false, true>(0, x, kn, k, v, f, column(kn), acc);
      apply_segment<T, W, true, true>(1, x, k, m, v, f, column(kn), acc);
    } else {
      apply_segment<T, W, true, false>(1, x, k, m, v, f, nullptr, nullptr);
    }
  }
}

template <class T>
void form_q_block_baseline(const T* vpack, std::size_t m, const std::size_t* ks, std::size_t nk, const T* piv,
                           T* x) {
  form_q_block_body<T, 16 / sizeof(T)>(vpack, m, ks, nk, piv, x);
}
template <class T>
__attribute__((target("avx2"))) void form_q_block_avx2(const T* vpack, std::size_t m, const std::size_t* ks,
                                                       std::size_t nk, const T* piv, T* x) {
  form_q_block_body<T, kLanes<T>>(vpack, m, ks, nk, piv, x);
}
// form_q_block_body's pairs with the block's column halves one pass apart,
// as in the trailing update. Reflector k reaches rows k onwards only, so a
// pass starts with the rows its sums need that the pair's updates do not
// reach.
template <class T, int W>
[[gnu::always_inline]] inline void form_q_block_dual_body(const T* vpack, std::size_t m, const std::size_t* ks,
                                                          std::size_t nk, const T* piv, T* x) {
  using namespace dual;
  if (nk == 0) return;
  auto column = [&](std::size_t k) { return vpack + k * m; };
  std::vector<Pass<T>> passes;
  passes.reserve(nk + 2);
  passes.push_back(Pass<T>{{{ks[0], m, kSum}}, 1, {nullptr, nullptr}, column(ks[0]), 0, piv[ks[0]]});
  for (std::size_t t = 0; t < nk; t += 2) {
    const std::size_t a = ks[t];
    if (t + 1 == nk) {
      passes.push_back(Pass<T>{{{a, m, kStore1}}, 1, {column(a), nullptr}, nullptr, -1, T(0)});
      break;
    }
    const std::size_t b = ks[t + 1];
    passes.push_back(Pass<T>{{{b, a, kSum}, {a, m, kRead}}, 2, {column(a), nullptr}, column(b), 1, piv[b]});
    if (t + 2 < nk) {
      const std::size_t c = ks[t + 2];
      passes.push_back(Pass<T>{{{c, b, kSum}, {b, a, kStore1bSum}, {a, m, kStore2Sum}}, 3, {column(a), column(b)},
                               column(c), 0, piv[c]});
    } else {
      passes.push_back(Pass<T>{{{b, a, kStore1b}, {a, m, kStore2}}, 2, {column(a), column(b)}, nullptr, -1, T(0)});
    }
  }
  run_dual<T, W, static_cast<int>(kBlockColumns) / W / 2, true>(passes.data(), static_cast<int>(passes.size()), x);
}

template <class T>
__attribute__((target("avx512f"))) void form_q_block_avx512(const T* vpack, std::size_t m, const std::size_t* ks,
                                                           std::size_t nk, const T* piv, T* x) {
  form_q_block_dual_body<T, 2 * kLanes<T>>(vpack, m, ks, nk, piv, x);
}

// Every width does the same multiply and add per element in the same order.
template <class T>
void form_q_block(const T* vpack, std::size_t m, const std::size_t* ks, std::size_t nk, const T* piv, T* x) {
  const Path path = active_path();
  if (path == Path::Avx512)
    form_q_block_avx512<T>(vpack, m, ks, nk, piv, x);
  else if (path == Path::Avx2)
    form_q_block_avx2<T>(vpack, m, ks, nk, piv, x);
  else
    form_q_block_baseline<T>(vpack, m, ks, nk, piv, x);
}

// ---- Panels ----
// A panel of at most kPanel columns is factorised with every reflector
// applied to the whole rest of the panel at once, the panel living in column
// blocks of one cache line per row (kPanelLanes columns): a pass for
// reflector k touches only the blocks from column k on, each row of a block
// one line. Each reflector costs two passes over the rows, the fewest its
// sums allow:
//   1. scale column k into the reflector v and form the sums vᵀx of every
//      later column, lane by lane;
//   2. add s·v to every later column and form the next column's sum of
//      squares from the updated values.
// Every sum runs over ascending rows from zero and every update is the same
// multiply and add as the step-by-step algorithm, so the bits are its bits.
template <class T>
constexpr std::size_t kPanelLanes = 64 / sizeof(T);

// Column blocks an m×n panel with n ≤ kPanel spans.
template <class T>
constexpr std::size_t kPanelBlocks = (kPanel + kPanelLanes<T> - 1) / kPanelLanes<T>;

// One reflector's two passes with vectors of W lanes (W divides L, so that
// a row of a block is L / W vectors; each width works in vectors its
// registers hold, as a vector wider than the registers is taken apart
// through memory). The lanes worked on are those of the NV vectors from the
// one holding column k: C0 of them in column k's block, then the NP − 1
// blocks after it whole. Vectors left of column k hold reflectors and R
// only, and are neither read nor written. Returns the sum of squares of
// column k + 1 over rows k+1 … m−1.
template <class T, std::size_t W, std::size_t NP, std::size_t C0>
[[gnu::always_inline]] inline T narrow_step(T* x, std::size_t m, std::size_t k, T div) {
  constexpr std::size_t L = kPanelLanes<T>, per = L / W, NV = C0 + (NP - 1) * per;
  static_assert(L % W == 0 && C0 >= 1 && C0 <= per && NP >= 1 && NP <= kPanelBlocks<T>);
  using I = std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t>;
  typedef T V __attribute__((vector_size(W * sizeof(T))));
  typedef I VI __attribute__((vector_size(W * sizeof(T))));
  typedef T VU __attribute__((vector_size(W * sizeof(T)), aligned(sizeof(T)), may_alias));
  constexpr std::size_t first = (per - C0) * W;  // column k's block's first lane worked on
  const std::size_t lk = k % L, stride = m * L;
  T* base = x + (k / L) * stride;
  // Vector v's offset from the start of a row of column k's block.
  std::size_t at[NV];
  for (std::size_t v = 0; v < NV; ++v)
    at[v] = v < C0 ? first + v * W : (1 + (v - C0) / per) * stride + ((v - C0) % per) * W;
  // 1. Scale column k into v and form every lane's vᵀx.
  V f[NV];
  for (std::size_t v = 0; v < NV; ++v) f[v] = V{} + T(0);
  for (std::size_t i = k; i < m; ++i) {
    T* r = base + i * L;
    T vi = r[lk] / div;
    if (i == k) vi = vi + T(1);
    for (std::size_t v = 0; v < NV; ++v) f[v] = f[v] + vi * *reinterpret_cast<const VU*>(r + at[v]);
    r[lk] = vi;
  }
  const T vkk = base[k * L + lk];
  for (std::size_t v = 0; v < NV; ++v) f[v] = -f[v] / vkk;
  // 2. Add f·v to the lanes after column k (the lanes up to it in the first
  // vector keep their bits) and sum the squares of column k + 1, which lies
  // in the first vector or the second.
  VI later = VI{};
  for (std::size_t l = 0; l < W; ++l) later[l] = first + l > lk ? I(-1) : I(0);
  V sq[2] = {V{} + T(0), V{} + T(0)};
  for (std::size_t i = k; i < m; ++i) {
    T* r = base + i * L;
    const T vi = r[lk];
    for (std::size_t v = 0; v < NV; ++v) {
      VU* p = reinterpret_cast<VU*>(r + at[v]);
      const V old = *p;
      V updated = old + f[v] * vi;
      if (v == 0) updated = (V)(((VI)updated & later) | ((VI)old & ~later));
      *p = updated;
      if (v < 2 && i > k) sq[v] = sq[v] + updated * updated;
    }
  }
  const std::size_t next = lk + 1 - first;
  return sq[next / W][next % W];
}

// narrow_step for the NP blocks from column k's on and the vectors of its
// block from column k's on: each count is a compile-time constant, so that
// the lanes stay in registers.
template <class T, std::size_t W, std::size_t NP, std::size_t C0 = 1>
[[gnu::always_inline]] inline T narrow_step_c0(std::size_t c0, T* x, std::size_t m, std::size_t k, T div) {
  if constexpr (C0 < kPanelLanes<T> / W)
    if (c0 > C0) return narrow_step_c0<T, W, NP, C0 + 1>(c0, x, m, k, div);
  return narrow_step<T, W, NP, C0>(x, m, k, div);
}
template <class T, std::size_t W, std::size_t NP = 1>
[[gnu::always_inline]] inline T narrow_step_np(std::size_t np, std::size_t c0, T* x, std::size_t m, std::size_t k,
                                               T div) {
  if constexpr (NP < kPanelBlocks<T>)
    if (np > NP) return narrow_step_np<T, W, NP + 1>(np, c0, x, m, k, div);
  return narrow_step_c0<T, W, NP>(c0, x, m, k, div);
}

// Reflectors for the first n of the `width` columns held, which all receive
// them, column k's only when its remaining norm is above floor[k]; vectors
// of VB bytes.
template <class T, std::size_t VB>
[[gnu::always_inline]] inline void narrow_factor_body(T* x, std::size_t m, std::size_t n, std::size_t width,
                                                      T* rdiag, const T* floor) {
  constexpr std::size_t L = kPanelLanes<T>, W = VB / sizeof(T);
  const std::size_t blocks = (width + L - 1) / L;
  T next_sum = T(0);
  bool have_sum = false;
  for (std::size_t k = 0; k < n; ++k) {
    base::check_cancel();
    T* col = x + (k / L) * m * L + k % L;  // column k, stride L
    T sum = next_sum;
    if (!have_sum) {
      sum = T(0);
      for (std::size_t i = k; i < m; ++i) sum = sum + col[i * L] * col[i * L];
    }
    have_sum = false;
    const T norm = std::sqrt(sum);
    if (norm <= floor[k]) {
      rdiag[k] = T(0);
      continue;
    }
    const T alpha = col[k * L] > T(0) ? -norm : norm;
    const T div = -alpha;
    rdiag[k] = alpha;
    if (k + 1 == width) {
      for (std::size_t i = k; i < m; ++i) col[i * L] = col[i * L] / div;
      col[k * L] = col[k * L] + T(1);
      break;
    }
    const std::size_t np = blocks - k / L, c0 = (L - k % L + W - 1) / W;
    next_sum = narrow_step_np<T, W>(np, c0, x, m, k, div);
    have_sum = true;
  }
}

template <class T>
void narrow_factor_baseline(T* x, std::size_t m, std::size_t n, std::size_t width, T* rdiag, const T* floor) {
  narrow_factor_body<T, 16>(x, m, n, width, rdiag, floor);
}
template <class T>
__attribute__((target("avx2"))) void narrow_factor_avx2(T* x, std::size_t m, std::size_t n, std::size_t width,
                                                        T* rdiag, const T* floor) {
  narrow_factor_body<T, 32>(x, m, n, width, rdiag, floor);
}
template <class T>
__attribute__((target("avx512f"))) void narrow_factor_avx512(T* x, std::size_t m, std::size_t n, std::size_t width,
                                                             T* rdiag, const T* floor) {
  narrow_factor_body<T, 64>(x, m, n, width, rdiag, floor);
}

// The column-block store x (m rows, `width` ≤ kPanel columns) factorised in
// place, with reflectors for its first n columns.
template <class T>
void narrow_factor_blocks(T* x, std::size_t m, std::size_t n, std::size_t width, T* rdiag, const T* floor) {
  const Path path = active_path();
  if (path == Path::Avx512)
    narrow_factor_avx512(x, m, n, width, rdiag, floor);
  else if (path == Path::Avx2)
    narrow_factor_avx2(x, m, n, width, rdiag, floor);
  else
    narrow_factor_baseline(x, m, n, width, rdiag, floor);
}

// Working storage whose first element starts a cache line, left
// uninitialised (its users write every element before reading it); large
// ones are backed by huge pages, since a fresh buffer otherwise takes a page
// fault per 4 KiB on its first pass.
template <class T>
class Scratch {
 public:
  explicit Scratch(std::size_t count) : store_(new T[count + 64 / sizeof(T)]) {
    data_ = store_.get();
    while (reinterpret_cast<std::uintptr_t>(data_) % 64 != 0) ++data_;
    tensor::buffer::advise_huge_pages(data_, count * sizeof(T));
  }
  T* data() const noexcept { return data_; }

 private:
  std::unique_ptr<T[]> store_;
  T* data_;
};

// Elements of the column-block store narrow_factor needs for an m×n panel.
template <class T>
std::size_t narrow_store_size(std::size_t m, std::size_t n) {
  constexpr std::size_t L = kPanelLanes<T>;
  return detail::checked_size(detail::checked_size((n + L - 1) / L, m), L);
}

// a (m×n, row stride lda, n ≤ kPanel) factorised in column blocks into
// qr (row stride ldq; it may be a itself), through x (narrow_store_size
// elements, cache-line aligned).
template <class T>
void narrow_factor(const T* a, std::size_t lda, T* qr, std::size_t ldq, std::size_t m, std::size_t n, T* rdiag,
                   const T* floor, T* x) {
  constexpr std::size_t L = kPanelLanes<T>;
  const std::size_t full = n / L, tail = n - full * L;
  for (std::size_t i = 0; i < m; ++i) {
    const T* src = a + i * lda;
    for (std::size_t p = 0; p < full; ++p)
      for (std::size_t c = 0; c < L; ++c) x[(p * m + i) * L + c] = src[p * L + c];
    if (tail != 0) {
      T* dst = x + (full * m + i) * L;
      for (std::size_t c = 0; c < L; ++c) dst[c] = c < tail ? src[full * L + c] : T(0);
    }
  }
  narrow_factor_blocks(x, m, n, n, rdiag, floor);
  for (std::size_t i = 0; i < m; ++i) {
    T* dst = qr + i * ldq;
    for (std::size_t p = 0; p < full; ++p)
      for (std::size_t c = 0; c < L; ++c) dst[p * L + c] = x[(p * m + i) * L + c];
    for (std::size_t c = 0; c < tail; ++c) dst[full * L + c] = x[(full * m + i) * L + c];
  }
}

// Least squares for a of fewer than kPanel columns and b of its m rows, with
// b held as one more column of the factorisation: each reflector reaches b
// through the sum, factor and update that solve() forms for Qᵀb, in the
// same order, so the result has its bits; the factors are never copied out.
template <class T>
Tensor<T> narrow_lstsq(const Tensor<T>& a, const Tensor<T>& b) {
  constexpr std::size_t L = kPanelLanes<T>;
  const std::size_t m = a.shape()[0], n = a.shape()[1], width = n + 1;
  const std::size_t blocks = (width + L - 1) / L;
  Scratch<T> store(narrow_store_size<T>(m, width));
  T* x = store.data();
  const T* src = a.raw();
  const T* rhs = b.raw();
  std::vector<T> lengths = scale::column_lengths(src, m, n);
  const std::vector<int> shifts = column_shifts(src, m, n, lengths);
  std::vector<T> rescaled;
  if (!shifts.empty()) {
    rescaled = tensor::buffer::reserved<T>(detail::checked_size(m, n));
    rescaled.resize(m * n);
    rescale_columns(src, m, n, shifts, rescaled.data());
    src = rescaled.data();
    lengths = scale::column_lengths(src, m, n);
  }
  const int b_shift = vector_shift(rhs, m);
  std::vector<T> rhs_rescaled;
  if (b_shift != 0) {
    rhs_rescaled = tensor::buffer::reserved<T>(m);
    for (std::size_t i = 0; i < m; ++i) rhs_rescaled.push_back(std::ldexp(rhs[i], -b_shift));
    rhs = rhs_rescaled.data();
  }
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t c = 0; c < blocks * L; ++c)
      x[((c / L) * m + i) * L + c % L] = c < n ? src[i * n + c] : c == n ? rhs[i] : T(0);
  const std::vector<T> scales = column_scales(std::move(lengths));
  std::vector<T> rdiag(n);
  narrow_factor_blocks(x, m, n, width, rdiag.data(), reflector_floors(scales).data());
  if (!full_rank(rdiag.data(), 1, scales))
    throw CoreError::invalid_argument("QR solve: matrix does not have full column rank");
  auto at = [&](std::size_t i, std::size_t c) { return x[((c / L) * m + i) * L + c % L]; };
  std::vector<T> y(n);
  for (std::size_t k = 0; k < n; ++k) y[k] = at(k, n);
  for (std::size_t k = n; k-- > 0;) {
    T sum = T(0);
    for (std::size_t j = k + 1; j < n; ++j) sum = sum + y[j] * at(k, j);
    y[k] = (y[k] - sum) / rdiag[k];
  }
  unscale_solution(y, shifts, b_shift);
  return Tensor<T>::from_vec_or_fault(std::move(y), {n});
}

// Reflector ks[j] (ks[j] = j without ks) of the m×n factors qr copied to
// vpack[j * m + ks[j] …], its rows from ks[j] on, the only ones written and
// the only ones read; a tile of rows at a time, so that the tile stays in
// cache while each reflector receives a run of it.
template <class T>
void copy_reflectors(const T* qr, std::size_t m, std::size_t n, std::size_t count, T* vpack,
                     const std::size_t* ks = nullptr) {
  constexpr std::size_t kTile = 64;
  base::CancelCounter cancel;
  for (std::size_t i0 = 0; i0 < m; i0 += kTile) {
    cancel.add(kTile * count);
    const std::size_t i1 = std::min(m, i0 + kTile);
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t k = ks ? ks[j] : j;
      if (k >= i1) break;
      T* dst = vpack + j * m;
      for (std::size_t i = std::max(i0, k); i < i1; ++i) dst[i] = qr[i * n + k];
    }
  }
}

}  // namespace

template <Float T>
QrDecomposition<T> QrDecomposition<T>::decompose(const Tensor<T>& a) {
  check_shape(a);
  std::vector<T> storage = tensor::buffer::reserved<T>(a.numel());
  storage.resize(a.numel());
  return factor(a.raw(), a.shape()[0], a.shape()[1], std::move(storage));
}

template <Float T>
QrDecomposition<T> QrDecomposition<T>::decompose(Tensor<T>&& a) {
  check_shape(a);
  const std::size_t m = a.shape()[0], n = a.shape()[1];
  std::vector<T> storage = std::move(a).into_data();
  const T* source = storage.data();
  return factor(source, m, n, std::move(storage));
}

template <Float T>
void QrDecomposition<T>::check_shape(const Tensor<T>& a) {
  if (a.ndim() != 2) throw CoreError::invalid_argument("QR decomposition requires a 2-D tensor (matrix)");
  if (a.shape()[0] < a.shape()[1])
    throw CoreError::invalid_argument("QR decomposition requires m >= n (tall or square matrix)");
}

// `in` is read completely into the working blocks before `storage` (m·n
// elements, possibly holding `in` itself) receives the factors.
template <Float T>
QrDecomposition<T> QrDecomposition<T>::factor(const T* in, std::size_t m, std::size_t n, std::vector<T> storage) {
  QrDecomposition out;
  out.m_ = m;
  out.n_ = n;
  out.rdiag_.assign(n, T(0));
  std::vector<T> lengths = scale::column_lengths(in, m, n);
  out.shifts_ = column_shifts(in, m, n, lengths);
  if (!out.shifts_.empty()) {
    // Every element is read before it is written, so storage may hold `in`.
    rescale_columns(in, m, n, out.shifts_, storage.data());
    in = storage.data();
    lengths = scale::column_lengths(in, m, n);
  }
  out.scales_ = column_scales(std::move(lengths));
  const std::vector<T> floors = reflector_floors(out.scales_);
  out.qr_ = std::move(storage);
  if (n == 0) return out;
  if (n <= kPanel) {
    Scratch<T> x(narrow_store_size<T>(m, n));
    narrow_factor(in, n, out.qr_.data(), n, m, n, out.rdiag_.data(), floors.data(), x.data());
    if (!out.shifts_.empty()) out.unscale();
    return out;
  }
  // The matrix lives in blocks of kPanel columns (block b: m rows of kPanel
  // entries, the last block padded with zero columns whose results are
  // dropped), so that a panel and every block of trailing columns are
  // contiguous where they are worked on. Reflectors are built a panel at a
  // time; the blocks right of it then receive the panel's reflectors, one
  // block at a time while it stays in cache. Each column still meets the
  // reflectors in ascending order, each applied to the column as left by the
  // previous one, so the factors are those of the step-by-step algorithm bit
  // for bit.
  static_assert(kPanel == kBlockColumns);
  const std::size_t nb = (n + kPanel - 1) / kPanel, block = detail::checked_size(m, kPanel);
  // Rows of a block start on cache lines, so that no vector access splits
  // one.
  Scratch<T> work_store(detail::checked_size(nb, block));
  T* work = work_store.data();
  T* qr = out.qr_.data();
  // Both copies go a matrix row at a time, so that the row-major side is
  // read or written in one run.
  const std::size_t full = n / kPanel, tail = n - full * kPanel;
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < m; ++i) {
    cancel.add(n);
    const T* src = in + i * n;
    for (std::size_t b = 0; b < full; ++b)
      for (std::size_t c = 0; c < kPanel; ++c) work[b * block + i * kPanel + c] = src[b * kPanel + c];
    if (tail != 0) {
      T* dst = work + full * block + i * kPanel;
      for (std::size_t c = 0; c < kPanel; ++c) dst[c] = c < tail ? src[full * kPanel + c] : T(0);
    }
  }
  std::vector<char> built(n, 0);
  // The panel's reflectors, each contiguous (rows k0 … m−1); every entry a
  // kernel reads is written first.
  Scratch<T> vstore(detail::checked_size(kPanel, m));
  T* vpack = vstore.data();
  std::vector<T> vkk(kPanel);
  Scratch<T> panel_store(narrow_store_size<T>(m, kPanel / 2));
  for (std::size_t p = 0; p < nb; ++p) {
    const std::size_t k0 = p * kPanel, k1 = std::min(n, k0 + kPanel);
    T* panel = work + p * block + k0 * kPanel;  // row k0 of block p
    T* rdiag = out.rdiag_.data() + k0;
    const T* floor = floors.data() + k0;
    const std::size_t rows = m - k0, width = k1 - k0;
    auto take_reflectors = [&](std::size_t j0, std::size_t j1) {
      for (std::size_t j = j0; j < j1; ++j) {
        vkk[j] = panel[j * kPanel + j];
        built[k0 + j] = rdiag[j] != T(0);
      }
      // Row by row, so that the panel is read once, line after line.
      for (std::size_t r = 0; r < rows; ++r) {
        cancel.add(j1 - j0);
        for (std::size_t j = j0; j < j1; ++j) vpack[j * rows + r] = panel[r * kPanel + j];
      }
    };
    // A wide panel is factorised in halves: the first half's reflectors
    // reach the second half through the trailing-update kernel, which
    // streams half as much per reflector as the panel kernel does.
    const std::size_t half = std::min(width, kPanel / 2);
    narrow_factor(panel, kPanel, panel, kPanel, rows, half, rdiag, floor, panel_store.data());
    take_reflectors(0, half);
    if (half < width) {
      reflect_panel(vpack, rows, vkk.data(), built.data() + k0, half, panel + half, width - half);
      narrow_factor(panel + half * kPanel + half, kPanel, panel + half * kPanel + half, kPanel, rows - half,
                    width - half, rdiag + half, floor + half, panel_store.data());
      take_reflectors(half, width);
    }
    if (k1 == n) continue;
    for (std::size_t b = p + 1; b < nb; ++b) {
      base::check_cancel();
      reflect_panel(vpack, rows, vkk.data(), built.data() + k0, k1 - k0, work + b * block + k0 * kPanel,
                    std::min(n - b * kPanel, kPanel));
    }
  }
  for (std::size_t i = 0; i < m; ++i) {
    cancel.add(n);
    T* dst = qr + i * n;
    for (std::size_t b = 0; b < full; ++b)
      for (std::size_t c = 0; c < kPanel; ++c) dst[b * kPanel + c] = work[b * block + i * kPanel + c];
    for (std::size_t c = 0; c < tail; ++c) dst[full * kPanel + c] = work[full * block + i * kPanel + c];
  }
  if (!out.shifts_.empty()) out.unscale();
  return out;
}

template <Float T>
void QrDecomposition<T>::unscale() {
  const std::size_t n = n_;
  factored_r_ = tensor::buffer::reserved<T>(detail::checked_size(n, n));
  factored_r_.resize(n * n);
  for (std::size_t k = 0; k < n; ++k) {
    base::check_cancel();
    factored_r_[k * n + k] = rdiag_[k];
    for (std::size_t j = k + 1; j < n; ++j) factored_r_[k * n + j] = qr_[k * n + j];
  }
  auto put = [&](T& x, int e) {
    const T v = std::ldexp(x, e);
    if (std::isinf(v) && std::isfinite(x)) r_in_range_ = false;
    x = v;
  };
  for (std::size_t j = 0; j < n; ++j) {
    const int e = shifts_[j];
    if (e == 0) continue;
    put(rdiag_[j], e);
    for (std::size_t k = 0; k < j; ++k) put(qr_[k * n + j], e);
  }
}

template <Float T>
T QrDecomposition<T>::factored_r(std::size_t i, std::size_t j) const {
  if (!shifts_.empty()) return factored_r_[i * n_ + j];
  return i == j ? rdiag_[i] : qr_[i * n_ + j];
}

template <Float T>
bool QrDecomposition<T>::has_reflector(std::size_t k) const {
  // A column whose remaining norm was at its floor got no reflector; its
  // untouched entries must not be applied as one, or Q stops being orthogonal.
  if (factored_r(k, k) == T(0)) return false;
  return !(std::abs(qr_[k * n_ + k]) < reflector_threshold<T>);
}

template <Float T>
bool QrDecomposition<T>::is_full_rank() const {
  if (!shifts_.empty()) return full_rank(factored_r_.data(), n_ + 1, scales_);
  return full_rank(rdiag_.data(), 1, scales_);
}

template <Float T>
Tensor<T> QrDecomposition<T>::solve(const Tensor<T>& b) const {
  if (!is_full_rank()) throw CoreError::invalid_argument("QR solve: matrix does not have full column rank");
  if (b.ndim() != 1) throw CoreError::invalid_argument("QR solve: `b` must be a 1-D tensor");
  if (b.numel() != m_) throw CoreError::dimension_mismatch({m_}, b.shape());
  std::vector<T> y(b.data().begin(), b.data().end());
  const int b_shift = vector_shift(y.data(), m_);
  if (b_shift != 0)
    for (T& v : y) v = std::ldexp(v, -b_shift);
  // Qᵀb, one reflector after the other; each reflector's sum over y is
  // formed while the previous one updates y, in the same ascending rows. The
  // reflectors are first copied out contiguous (column k from row k at
  // offset k·m), so that each pass streams two columns and y instead of a
  // cache line of every row.
  const T* q = qr_.data();
  const std::size_t m = m_, n = n_;
  std::vector<std::size_t> ks;
  for (std::size_t k = 0; k < n; ++k)
    if (has_reflector(k)) ks.push_back(k);
  Scratch<T> vstore(detail::checked_size(ks.size(), m));
  T* vpack = vstore.data();
  copy_reflectors(q, m, n, ks.size(), vpack, ks.data());
  T sum = T(0);
  if (!ks.empty())
    for (std::size_t i = ks[0]; i < m; ++i) sum = sum + vpack[i] * y[i];
  base::CancelCounter cancel;
  for (std::size_t j = 0; j < ks.size(); ++j) {
    const std::size_t k = ks[j];
    cancel.add(m - k);
    const T* v = vpack + j * m;
    const T f = -sum / v[k];
    T next = T(0);
    if (j + 1 < ks.size()) {
      const std::size_t kn = ks[j + 1];
      const T* vn = v + m;
      for (std::size_t i = k; i < kn; ++i) y[i] = y[i] + f * v[i];
      for (std::size_t i = kn; i < m; ++i) {
        y[i] = y[i] + f * v[i];
        next = next + vn[i] * y[i];
      }
    } else {
      for (std::size_t i = k; i < m; ++i) y[i] = y[i] + f * v[i];
    }
    sum = next;
  }
  // R as factored (row stride n in either store).
  const T* r = shifts_.empty() ? qr_.data() : factored_r_.data();
  for (std::size_t k = n_; k-- > 0;) {
    T sum = T(0);
    for (std::size_t j = k + 1; j < n_; ++j) sum = sum + y[j] * r[k * n_ + j];
    y[k] = (y[k] - sum) / factored_r(k, k);
  }
  y.resize(n_);
  unscale_solution(y, shifts_, b_shift);
  return Tensor<T>::from_vec_or_fault(std::move(y), {n_});
}

template <Float T>
Tensor<T> QrDecomposition<T>::q() const {
  const std::size_t m = m_, n = n_;
  std::vector<T> out = tensor::buffer::reserved<T>(detail::checked_size(m, m));
  out.resize(m * m);
  // The reflectors in the order they are applied, each contiguous; only rows
  // k … m−1 of reflector k are written, and only they are read.
  std::vector<std::size_t> ks;
  bool finite = true;
  for (std::size_t k = n; k-- > 0;)
    if (has_reflector(k)) {
      ks.push_back(k);
      finite = finite && std::isfinite(factored_r(k, k));
    }
  Scratch<T> vstore(detail::checked_size(m, n));
  T* vpack = vstore.data();
  std::vector<T> piv(n);
  copy_reflectors(qr_.data(), m, n, n, vpack);
  for (std::size_t k = 0; k < n; ++k) piv[k] = qr_[k * n + k];
  Scratch<T> block(detail::checked_size(m, kBlockColumns));
  T* x = block.data();
  for (std::size_t c0 = 0; c0 < m; c0 += kBlockColumns) {
    base::check_cancel();
    const std::size_t w = std::min(m - c0, kBlockColumns);
    for (std::size_t i = 0; i < m; ++i) {
      T* row = x + i * kBlockColumns;
      std::fill_n(row, kBlockColumns, T(0));
      if (i >= c0 && i < c0 + w) row[i - c0] = T(1);
    }
    // Columns j < k hold +0 in rows k onwards when reflector k comes (the
    // identity's zeros, which the reflectors past k, applied before it,
    // left as they were), and
    // a finite reflector leaves such a column's bits as they are: its sum is
    // +0, its factor ±0, and +0 + (±0) is +0. So a block meets only the
    // reflectors k < c0 + w. A non-finite reflector (a NaN or infinite
    // input) spreads NaN instead, so then every reflector is applied.
    std::size_t first = 0;
    if (finite)
      while (first < ks.size() && ks[first] >= c0 + w) ++first;
    form_q_block(vpack, m, ks.data() + first, ks.size() - first, piv.data(), x);
    for (std::size_t i = 0; i < m; ++i) std::copy_n(x + i * kBlockColumns, w, out.data() + i * m + c0);
  }
  return detail::by_construction(std::move(out), {m, m}, "Q data length equals m*m by construction");
}

template <Float T>
Tensor<T> QrDecomposition<T>::r() const {
  if (!r_in_range_) throw CoreError::refused("QR: R overflows the floating-point range");
  // Built row by row in order, each element written once.
  std::vector<T> out = tensor::buffer::reserved<T>(detail::checked_size(m_, n_));
  for (std::size_t i = 0; i < m_; ++i) {
    const std::size_t zeros = std::min(i, n_);
    out.insert(out.end(), zeros, T(0));
    if (i < n_) {
      out.push_back(rdiag_[i]);
      out.insert(out.end(), qr_.begin() + static_cast<std::ptrdiff_t>(i * n_ + i + 1),
                 qr_.begin() + static_cast<std::ptrdiff_t>((i + 1) * n_));
    }
  }
  return detail::by_construction(std::move(out), {m_, n_}, "R data length equals m*n by construction");
}

template <Float T>
Tensor<T> lstsq(const Tensor<T>& a, const Tensor<T>& b) {
  // Inputs that fail a check take the general path, which reports them.
  if (a.ndim() == 2 && b.ndim() == 1 && a.shape()[1] >= 1 && a.shape()[1] < kPanel &&
      a.shape()[0] >= a.shape()[1] && b.numel() == a.shape()[0])
    return narrow_lstsq(a, b);
  return QrDecomposition<T>::decompose(a).solve(b);
}

template class QrDecomposition<double>;
template class QrDecomposition<float>;
template Tensor<double> lstsq<double>(const Tensor<double>&, const Tensor<double>&);
template Tensor<float> lstsq<float>(const Tensor<float>&, const Tensor<float>&);

}  // namespace voveve_zida::linalg::decomp::qr
