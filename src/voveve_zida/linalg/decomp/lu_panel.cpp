#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "voveve_zida/linalg/decomp/internal/lu_parts.hpp"
#include "voveve_zida/linalg/decomp/internal/triangular.hpp"
#include "voveve_zida/linalg/decomp/internal/width.hpp"
#include "voveve_zida/linalg/internal/gemm_kernel.hpp"

namespace voveve_zida::linalg::decomp::lu {
namespace {

// The columns are factored recursively: the left half first, then the rows
// of U above the right half (a forward substitution with the left half's unit
// lower triangle), then the block below them loses L·U through the
// matrix-product kernel, then the right half. Narrow column ranges are
// factored as one panel, held column-major in a contiguous buffer, a column
// at a time: the column first receives the updates of the panel's earlier
// steps, then its pivot is chosen and its multipliers formed. Every element
// still receives the updates of the steps k in ascending order, each as
// x − u·f with the product rounded first, so the factors equal those of the
// column-by-column elimination bit for bit; only the memory traffic changes.
// Row exchanges move whole rows at once, so updates that reach a row later
// find it in its final place.
constexpr std::size_t kPanel = 32;

// Rows i … i + NV·W − 1 of column jj receive the updates of the steps
// kk < jj in registers: x − u·f with u = the column's entry in pivot row kk
// and f = row i's multiplier in column kk.
template <class T, int W, int NV>
[[gnu::always_inline]] inline void update_rows(T* panel, std::size_t m, std::size_t jj, std::size_t i) {
  typedef T V __attribute__((vector_size(W * sizeof(T))));
  typedef T VU __attribute__((vector_size(W * sizeof(T)), aligned(sizeof(T)), may_alias));
  T* col = panel + jj * m;
  V acc[NV];
  for (int v = 0; v < NV; ++v) acc[v] = *reinterpret_cast<const VU*>(col + i + v * W);
  for (std::size_t kk = 0; kk < jj; ++kk) {
    const T u = col[kk];
    const T* f = panel + kk * m + i;
    for (int v = 0; v < NV; ++v) acc[v] = acc[v] - u * *reinterpret_cast<const VU*>(f + v * W);
  }
  for (int v = 0; v < NV; ++v) *reinterpret_cast<VU*>(col + i + v * W) = acc[v];
}

// Column jj of the panel (m rows, column-major) receives the updates of the
// steps kk < jj. Its rows above jj form a small triangle (each needs the
// finished rows above it); the rows from jj down run their steps in
// registers, eight vectors of rows at a time, then single vectors, then the
// last few one by one.
template <class T, int W>
[[gnu::always_inline]] inline void update_column(T* panel, std::size_t m, std::size_t jj) {
  T* col = panel + jj * m;
  for (std::size_t kk = 0; kk + 1 < jj; ++kk) {
    const T u = col[kk];
    const T* f = panel + kk * m;
    for (std::size_t r = kk + 1; r < jj; ++r) col[r] = col[r] - u * f[r];
  }
  std::size_t i = jj;
  for (; i + 8 * W <= m; i += 8 * W) update_rows<T, W, 8>(panel, m, jj, i);
  for (; i + W <= m; i += W) update_rows<T, W, 1>(panel, m, jj, i);
  for (; i < m; ++i) {
    T x = col[i];
    for (std::size_t kk = 0; kk < jj; ++kk) x = x - col[kk] * panel[kk * m + i];
    col[i] = x;
  }
}

// The multipliers of column kk: the rows below the pivot divided by it.
template <class T, int W>
[[gnu::always_inline]] inline void divide_below(T* col, std::size_t kk, std::size_t m, T pivot) {
  for (std::size_t i = kk + 1; i < m; ++i) col[i] = col[i] / pivot;
}

// The pivot row of column kk: the first row below kk whose magnitude exceeds
// that of every row before it and of row kk; kk itself when none does (a NaN
// never exceeds anything, and nothing exceeds a NaN in row kk). The largest
// magnitude below kk is found a vector at a time; the first row holding it
// is the pivot if it exceeds row kk's.
template <class T, int W>
[[gnu::always_inline]] inline std::size_t pivot_row(const T* col, std::size_t kk, std::size_t m) {
  typedef T V __attribute__((vector_size(W * sizeof(T))));
  typedef T VU __attribute__((vector_size(W * sizeof(T)), aligned(sizeof(T)), may_alias));
  constexpr int NV = 4;
  constexpr std::size_t B = NV * W;
  const T best = std::abs(col[kk]);
  T top = T(0);
  std::size_t i = kk + 1;
  if (i + B <= m) {
    V mx[NV] = {};
    for (; i + B <= m; i += B)
      for (int v = 0; v < NV; ++v) {
        V x = *reinterpret_cast<const VU*>(col + i + v * W);
        x = x < 0 ? -x : x;
        mx[v] = x > mx[v] ? x : mx[v];
      }
    for (int v = 0; v < NV; ++v)
      for (int l = 0; l < W; ++l) top = mx[v][l] > top ? mx[v][l] : top;
  }
  for (; i < m; ++i) {
    const T x = std::abs(col[i]);
    top = x > top ? x : top;
  }
  if (!(top > best)) return kk;
  std::size_t p = kk + 1;
  while (std::abs(col[p]) != top) ++p;
  return p;
}

#define VOVEVE_ZIDA_LU_PANEL_WIDTH(SUFFIX, TARGET, LANES_BYTES)                                  \
  template <class T>                                                                            \
  TARGET void update_column_##SUFFIX(T* panel, std::size_t m, std::size_t jj) {                 \
    update_column<T, LANES_BYTES / sizeof(T)>(panel, m, jj);                                    \
  }                                                                                             \
  template <class T>                                                                            \
  TARGET std::size_t pivot_row_##SUFFIX(const T* col, std::size_t kk, std::size_t m) {          \
    return pivot_row<T, LANES_BYTES / sizeof(T)>(col, kk, m);                                   \
  }                                                                                             \
  template <class T>                                                                            \
  TARGET void divide_below_##SUFFIX(T* col, std::size_t kk, std::size_t m, T pivot) {           \
    divide_below<T, LANES_BYTES / sizeof(T)>(col, kk, m, pivot);                                \
  }
#define VOVEVE_ZIDA_NO_TARGET
VOVEVE_ZIDA_LU_PANEL_WIDTH(baseline, VOVEVE_ZIDA_NO_TARGET, 16)
VOVEVE_ZIDA_LU_PANEL_WIDTH(avx2, __attribute__((target("avx2"))), 32)
VOVEVE_ZIDA_LU_PANEL_WIDTH(avx512, __attribute__((target("avx512f"))), 64)
#undef VOVEVE_ZIDA_NO_TARGET
#undef VOVEVE_ZIDA_LU_PANEL_WIDTH

template <class T>
class Factor {
 public:
  // carried, when given (n values, in the rows' order as given), follows the
  // rows through the exchanges of a small matrix and receives, as row i
  // loses a multiple f of the pivot row k, |f| times the pivot row's value:
  // it ends as M(L)⁻¹·P·carried, M(L) the comparison matrix of L.
  Factor(T* a, std::size_t n, std::size_t* perm, T& sign, T* carried = nullptr)
      : a_(a), n_(n), perm_(perm), sign_(sign), path_(width::active_path()), carried_(carried) {}

  void columns(std::size_t c0, std::size_t c1) {
    if (n_ <= kSmall) return whole();
    if (c1 - c0 <= kPanel) return panel(c0, c1);
    const std::size_t mid = c0 + std::max(kPanel, (c1 - c0) / 2 / kPanel * kPanel);
    columns(c0, mid);
    T* a = a_;
    const std::size_t n = n_;
    triangular::forward_unit_lower_many(a + c0 * n + c0, n, mid - c0, a + c0 * n + mid, n, c1 - mid);
    // x + u·(f·(−1)) is x − u·f exactly.
    blas::detail::gemm_accumulate_strided<T>(n - mid, c1 - mid, mid - c0, T(-1), a + mid * n + c0, n,
                                             a + c0 * n + mid, n, a + mid * n + mid, n);
    columns(mid, c1);
  }

 private:
  // Small matrices are eliminated in place, a column at a time, where the
  // copies into a panel would cost more than they save.
  void whole() {
    if (carried_ != nullptr)
      whole<true>();
    else
      whole<false>();
  }

  // Each row's update x − u·f runs a 16-byte vector of lanes at a time: every
  // element rounds alike in a lane as alone.
  template <bool Carry>
  void whole() {
    typedef T V __attribute__((vector_size(16)));
    typedef T VU __attribute__((vector_size(16), aligned(sizeof(T)), may_alias));
    constexpr std::size_t W = 16 / sizeof(T);
    T* a = a_;
    const std::size_t n = n_;
    T* carried = carried_;
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t p = k;
      T best = std::abs(a[k * n + k]);
      for (std::size_t i = k + 1; i < n; ++i) {
        const T v = std::abs(a[i * n + k]);
        if (v > best) {
          best = v;
          p = i;
        }
      }
      if (p != k) {
        std::swap_ranges(a + k * n, a + k * n + n, a + p * n);
        std::swap(perm_[k], perm_[p]);
        if constexpr (Carry) std::swap(carried[k], carried[p]);
        sign_ = -sign_;
      }
      const T pivot = a[k * n + k];
      check_pivot(pivot);
      const T* urow = a + k * n;
      T ck = T(0);
      if constexpr (Carry) ck = carried[k];
      for (std::size_t i = k + 1; i < n; ++i) {
        T* row = a + i * n;
        const T f = row[k] / pivot;
        row[k] = f;
        if constexpr (Carry) carried[i] += std::abs(f) * ck;
        V fv;
        for (std::size_t l = 0; l < W; ++l) fv[l] = f;
        std::size_t j = k + 1;
        for (; j + W <= n; j += W) {
          VU* x = reinterpret_cast<VU*>(row + j);
          *x = *x - *reinterpret_cast<const VU*>(urow + j) * fv;
        }
        for (; j < n; ++j) row[j] = row[j] - urow[j] * f;
      }
    }
  }

  void panel(std::size_t k0, std::size_t k1) {
    base::check_cancel();
    T* a = a_;
    const std::size_t n = n_;
    const std::size_t w = k1 - k0;
    const std::size_t m = n - k0;
    buf_.resize(m * w);
    T* pc = buf_.data();
    // Into and out of the column-major panel eight rows at a time, so that
    // each column receives a whole cache line per pass.
    constexpr std::size_t R = 8;
    const std::size_t mr = m / R * R;
    for (std::size_t i = 0; i < mr; i += R)
      for (std::size_t jj = 0; jj < w; ++jj)
        for (std::size_t r = 0; r < R; ++r) pc[jj * m + i + r] = a[(k0 + i + r) * n + k0 + jj];
    for (std::size_t i = mr; i < m; ++i)
      for (std::size_t jj = 0; jj < w; ++jj) pc[jj * m + i] = a[(k0 + i) * n + k0 + jj];
    for (std::size_t kk = 0; kk < w; ++kk) {
      if (path_ == width::Path::Avx512)
        update_column_avx512(pc, m, kk);
      else if (path_ == width::Path::Avx2)
        update_column_avx2(pc, m, kk);
      else
        update_column_baseline(pc, m, kk);
      T* col = pc + kk * m;
      const std::size_t p = path_ == width::Path::Avx512 ? pivot_row_avx512(col, kk, m)
                            : path_ == width::Path::Avx2 ? pivot_row_avx2(col, kk, m)
                                                         : pivot_row_baseline(col, kk, m);
      if (p != kk) {
        for (std::size_t jj = 0; jj < w; ++jj) std::swap(pc[jj * m + kk], pc[jj * m + p]);
        T* rk = a + (k0 + kk) * n;
        T* rp = a + (k0 + p) * n;
        std::swap_ranges(rk, rk + k0, rp);
        std::swap_ranges(rk + k1, rk + n, rp + k1);
        std::swap(perm_[k0 + kk], perm_[k0 + p]);
        sign_ = -sign_;
      }
      const T pivot = col[kk];
      check_pivot(pivot);
      if (path_ == width::Path::Avx512)
        divide_below_avx512(col, kk, m, pivot);
      else if (path_ == width::Path::Avx2)
        divide_below_avx2(col, kk, m, pivot);
      else
        divide_below_baseline(col, kk, m, pivot);
    }
    for (std::size_t i = 0; i < mr; i += R)
      for (std::size_t jj = 0; jj < w; ++jj)
        for (std::size_t r = 0; r < R; ++r) a[(k0 + i + r) * n + k0 + jj] = pc[jj * m + i + r];
    for (std::size_t i = mr; i < m; ++i)
      for (std::size_t jj = 0; jj < w; ++jj) a[(k0 + i) * n + k0 + jj] = pc[jj * m + i];
  }

  // A pivot of exactly 0 is singular at every scale; the others are judged
  // once the factors exist, by the condition of the whole system.
  static void check_pivot(T pivot) {
    if (pivot == T(0)) throw CoreError::singular_matrix();
  }

  T* a_;
  std::size_t n_;
  std::size_t* perm_;
  T& sign_;
  width::Path path_;
  T* carried_;
  std::vector<T> buf_;
};

}  // namespace

template <class T>
void factor_columns(T* a, std::size_t n, std::size_t* perm, T& sign, T* carried) {
  Factor<T>(a, n, perm, sign, carried).columns(0, n);
}

template void factor_columns<double>(double*, std::size_t, std::size_t*, double&, double*);
template void factor_columns<float>(float*, std::size_t, std::size_t*, float&, float*);

}  // namespace voveve_zida::linalg::decomp::lu
