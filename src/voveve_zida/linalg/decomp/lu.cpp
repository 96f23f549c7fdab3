#include "voveve_zida/linalg/decomp/lu.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/cancel.hpp"
#include "voveve_zida/linalg/decomp/internal/triangular.hpp"
#include "voveve_zida/linalg/decomp/internal/width.hpp"
#include "voveve_zida/linalg/internal/construct.hpp"
#include "voveve_zida/linalg/internal/gemm_kernel.hpp"

namespace voveve_zida::linalg::decomp::lu {
namespace {

using error::CoreError;

// The pivot test. Elimination forms the k-th pivot as a − Σ_{j<k} l·u from
// the input entry a of its row and column: a sum of k + 1 terms, whose
// rounding is at most about (k + 1) eps of S = |a| + Σ |l|·|u|, the magnitude
// it subtracted through. Against its precision, a pivot is negligible below
// 1000 eps of its column's largest input magnitude (taken down to a power of
// two): a column in other units scales its pivots and that scale alike. A row
// in larger units, though, sets the scale of every column it crosses, and
// the pivots of the other rows, of ordinary size for their own equations,
// fall under it. So that smallness counts only for a pivot that
//   - has lost half the digits its sum can keep (|p| < √((k + 1) eps)·S:
//     the mark of a matrix near to singular, which no scaling of rows or
//     columns gives an ordinary pivot), and
//   - is also below 1000 eps of S or of its own row's largest input
//     magnitude: a pivot that keeps more than that of both holds a number of
//     its own equation's size, whatever another row's units make of its
//     column.
// Both conditions compare the pivot with magnitudes that the units of its
// row, or of its column, scale alike with it, so they hold in any units;
// they only ever spare a pivot the column test would refuse. A pivot of
// exactly 0 is zero whatever the scale. A NaN or infinite pivot passes, and
// so does one whose subtracted magnitude is not finite for an infinite or NaN
// input: those spread into the results.
template <class T>
constexpr T pivot_fraction = T(1000) * tensor::epsilon<T>;

// A sum of at most 2^63 terms, each no larger than the largest number,
// fits once every term is multiplied by this.
template <class T>
const T sum_guard = std::ldexp(T(1), -64);

template <class T>
bool all_finite(const T* a, std::size_t count) {
  bool finite = true;
  for (std::size_t i = 0; i < count; ++i) finite = finite && std::isfinite(a[i]);
  return finite;
}

// The largest finite magnitude among count entries of a, stride apart,
// times the pivot fraction and taken down to a power of two (0 when there
// is none). An infinity or a NaN sets no scale: it spreads into the results.
template <class T>
T line_scale(const T* a, std::size_t stride, std::size_t count) {
  T big = T(0);
  for (std::size_t i = 0; i < count; ++i) {
    const T v = std::abs(a[i * stride]);
    big = v > big && v <= std::numeric_limits<T>::max() ? v : big;
  }
  return big > T(0) ? pivot_fraction<T> * std::ldexp(T(1), std::ilogb(big)) : T(0);
}

// Every column's line_scale for the n×n row-major matrix a, in one pass
// along its rows.
template <class T>
std::vector<T> column_scales(const T* a, std::size_t n) {
  std::vector<T> big(n, T(0));
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(n + 1);
    const T* row = a + i * n;
    for (std::size_t j = 0; j < n; ++j) {
      const T v = std::abs(row[j]);
      big[j] = v > big[j] && v <= std::numeric_limits<T>::max() ? v : big[j];
    }
  }
  for (T& x : big) x = x > T(0) ? pivot_fraction<T> * std::ldexp(T(1), std::ilogb(x)) : T(0);
  return big;
}

// Σ |l[i·ls]|·(|u[i·us]|·f) for i < count, in four running sums so that the
// additions do not wait on one another.
template <class T>
T abs_dot(const T* l, std::size_t ls, const T* u, std::size_t us, std::size_t count, T f) {
  T s[4] = {T(0), T(0), T(0), T(0)};
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4)
    for (std::size_t r = 0; r < 4; ++r) s[r] = s[r] + std::abs(l[(i + r) * ls]) * (std::abs(u[(i + r) * us]) * f);
  for (; i < count; ++i) s[0] = s[0] + std::abs(l[i * ls]) * (std::abs(u[i * us]) * f);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// Whether pivot, formed from entry (row, col) of the n×n row-major input at
// step col, is negligible; terms(f) is Σ |l|·(|u|·f) over the col steps that
// formed it. col_scales holds every column's line_scale, or is null: the
// column is then read only for a pivot that passed the other tests.
template <class T, class Terms>
bool negligible_pivot(T pivot, const T* input, std::size_t n, std::size_t row, std::size_t col,
                      const T* col_scales, const Terms& terms) {
  const T size = std::abs(pivot);
  if (size == T(0)) return true;
  if (!(size <= std::numeric_limits<T>::max())) return false;
  if (col_scales != nullptr && !(size < col_scales[col])) return false;
  const T entry = std::abs(input[row * n + col]);
  T f = T(1);
  T subtracted = entry + terms(f);
  if (std::isinf(subtracted)) {
    f = sum_guard<T>;
    subtracted = entry * f + terms(f);
  }
  if (!std::isfinite(subtracted)) return false;
  const T kept = size * f;
  const T sum_rounding = static_cast<T>(col + 1) * tensor::epsilon<T>;
  if (!(kept < std::sqrt(sum_rounding) * subtracted)) return false;
  if (!(kept < pivot_fraction<T> * subtracted) && !(size < line_scale(input + row * n, 1, n))) return false;
  return col_scales != nullptr || size < line_scale(input + col, n, n);
}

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
constexpr std::size_t kSmall = 48;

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
  // input: the matrix as given (row-major), for the entries each pivot is formed from.
  Factor(T* a, std::size_t n, std::size_t* perm, T& sign, const T* input)
      : a_(a), n_(n), perm_(perm), sign_(sign), input_(input), path_(width::active_path()) {
    // Large matrices read every column's scale once, along the rows: the
    // pivot test then starts with it, and Σ |l|·|u|, whose u are read down a
    // column of the matrix, is formed only for a pivot small against it.
    if (n_ > kSmall) col_scales_ = column_scales(input_, n_);
  }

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
    T* a = a_;
    const std::size_t n = n_;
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
        sign_ = -sign_;
      }
      const T pivot = a[k * n + k];
      const T* lrow = a + k * n;
      const auto terms = [&](T f) { return abs_dot(lrow, 1, a + k, n, k, f); };
      check_pivot(pivot, k, terms);
      const T* urow = a + k * n;
      for (std::size_t i = k + 1; i < n; ++i) {
        T* row = a + i * n;
        const T f = row[k] / pivot;
        row[k] = f;
        for (std::size_t j = k + 1; j < n; ++j) row[j] = row[j] - urow[j] * f;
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
      const std::size_t k = k0 + kk;
      // The multipliers of row k: left of the panel in a, within it in the panel's row kk.
      const T* lrow = a + k * n;
      const auto terms = [&](T f) { return abs_dot(lrow, 1, a + k, n, k0, f) + abs_dot(pc + kk, m, col, 1, kk, f); };
      check_pivot(pivot, k, terms);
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

  // The pivot at step k, formed from row perm_[k] of the input.
  template <class Terms>
  void check_pivot(T pivot, std::size_t k, const Terms& terms) const {
    const T* scales = col_scales_.empty() ? nullptr : col_scales_.data();
    if (negligible_pivot(pivot, input_, n_, perm_[k], k, scales, terms)) throw CoreError::singular_matrix();
  }

  T* a_;
  std::size_t n_;
  std::size_t* perm_;
  T& sign_;
  const T* input_;
  std::vector<T> col_scales_;
  width::Path path_;
  std::vector<T> buf_;
};

}  // namespace

template <Float T>
LuDecomposition<T> LuDecomposition<T>::decompose(const Tensor<T>& a) {
  if (a.ndim() != 2) throw CoreError::invalid_argument("LU decomposition requires a 2-D tensor (matrix)");
  if (a.shape()[0] != a.shape()[1]) throw CoreError::invalid_argument("LU decomposition requires a square matrix");
  LuDecomposition out;
  out.n_ = a.shape()[0];
  out.lu_.assign(a.data().begin(), a.data().end());
  out.perm_.resize(out.n_);
  for (std::size_t i = 0; i < out.n_; ++i) out.perm_[i] = i;
  out.sign_ = T(1);
  const bool finite = all_finite(out.lu_.data(), out.lu_.size());
  Factor<T>(out.lu_.data(), out.n_, out.perm_.data(), out.sign_, a.raw()).columns(0, out.n_);
  // Finite entries near the largest number can grow past it in the elimination.
  if (finite && !all_finite(out.lu_.data(), out.lu_.size()))
    throw CoreError::refused("LU: the factors overflow the floating-point range");
  return out;
}

template <Float T>
Tensor<T> LuDecomposition<T>::solve(const Tensor<T>& b) const {
  if (b.ndim() != 1) throw CoreError::invalid_argument("solve: `b` must be a 1-D tensor");
  if (b.numel() != n_) throw CoreError::dimension_mismatch({n_}, b.shape());
  std::vector<T> y(n_);
  for (std::size_t i = 0; i < n_; ++i) y[i] = b.raw()[perm_[i]];
  triangular::forward_unit_lower(lu_.data(), n_, y.data());
  triangular::backward_upper(lu_.data(), n_, y.data());
  // Only finite factors are ever formed from finite entries (decompose refuses the others).
  if (!all_finite(y.data(), n_) && all_finite(b.raw(), n_) && all_finite(lu_.data(), lu_.size()))
    throw CoreError::refused("solve: the solution overflows the floating-point range");
  return Tensor<T>::from_vec_or_fault(std::move(y), {n_});
}

template <Float T>
Tensor<T> LuDecomposition<T>::inverse() const {
  std::vector<T> x(detail::checked_size(n_, n_));
  triangular::lu_inverse(lu_.data(), n_, perm_.data(), x.data());
  if (!all_finite(x.data(), x.size()) && all_finite(lu_.data(), lu_.size()))
    throw CoreError::refused("inverse overflows the floating-point range");
  return Tensor<T>::from_vec_or_fault(std::move(x), {n_, n_});
}

template <Float T>
T LuDecomposition<T>::det() const {
  // The product is carried as a fraction in [0.5, 1) and a separate power of
  // two, so that no partial product overflows or underflows on the way to a
  // determinant that fits. Each multiplication rounds as it does in the plain
  // product (the two differ by exact powers of two), so a determinant whose
  // partial products all stay normal keeps those bits.
  T d = sign_;
  long long e = 0;
  bool finite = true;
  for (std::size_t i = 0; i < n_; ++i) {
    const T u = lu_[i * n_ + i];
    if (!std::isfinite(u)) finite = false;
    int eu = 0;
    d = d * std::frexp(u, &eu);
    int ed = 0;
    d = std::frexp(d, &ed);
    e += static_cast<long long>(eu) + ed;
  }
  if (!finite) {
    // An infinite or NaN pivot comes from such an input and spreads as it does in the plain product.
    T plain = sign_;
    for (std::size_t i = 0; i < n_; ++i) plain = plain * lu_[i * n_ + i];
    return plain;
  }
  using L = std::numeric_limits<T>;
  // Every pivot passed its test, so d is not 0; a determinant beyond the
  // largest number, or below the smallest one, would read as infinite or as
  // the 0 of a singular matrix.
  constexpr long long lowest = L::min_exponent - L::digits - 1;
  if (e > L::max_exponent) throw CoreError::refused("determinant overflows the floating-point range");
  if (e < lowest) throw CoreError::refused("determinant underflows the floating-point range");
  const T out = std::ldexp(d, static_cast<int>(e));
  if (std::isinf(out)) throw CoreError::refused("determinant overflows the floating-point range");
  if (out == T(0)) throw CoreError::refused("determinant underflows the floating-point range");
  return out;
}

template <Float T>
Tensor<T> LuDecomposition<T>::l() const {
  std::vector<T> out(detail::checked_size(n_, n_), T(0));
  for (std::size_t i = 0; i < n_; ++i) {
    for (std::size_t j = 0; j < i; ++j) out[i * n_ + j] = lu_[i * n_ + j];
    out[i * n_ + i] = T(1);
  }
  return detail::by_construction(std::move(out), {n_, n_}, "L data length equals n*n by construction");
}

template <Float T>
Tensor<T> LuDecomposition<T>::u() const {
  std::vector<T> out(detail::checked_size(n_, n_), T(0));
  for (std::size_t i = 0; i < n_; ++i)
    for (std::size_t j = i; j < n_; ++j) out[i * n_ + j] = lu_[i * n_ + j];
  return detail::by_construction(std::move(out), {n_, n_}, "U data length equals n*n by construction");
}

template <Float T>
Tensor<T> LuDecomposition<T>::p() const {
  std::vector<T> out(detail::checked_size(n_, n_), T(0));
  for (std::size_t i = 0; i < n_; ++i) out[i * n_ + perm_[i]] = T(1);
  return detail::by_construction(std::move(out), {n_, n_}, "P data length equals n*n by construction");
}

template class LuDecomposition<double>;
template class LuDecomposition<float>;

}  // namespace voveve_zida::linalg::decomp::lu

namespace voveve_zida::linalg {

template <tensor::Float T>
T det(const tensor::Tensor<T>& a) {
  return decomp::lu::LuDecomposition<T>::decompose(a).det();
}
template <tensor::Float T>
tensor::Tensor<T> inv(const tensor::Tensor<T>& a) {
  return decomp::lu::LuDecomposition<T>::decompose(a).inverse();
}
template <tensor::Float T>
tensor::Tensor<T> solve(const tensor::Tensor<T>& a, const tensor::Tensor<T>& b) {
  return decomp::lu::LuDecomposition<T>::decompose(a).solve(b);
}

template double det<double>(const tensor::Tensor<double>&);
template float det<float>(const tensor::Tensor<float>&);
template tensor::Tensor<double> inv<double>(const tensor::Tensor<double>&);
template tensor::Tensor<float> inv<float>(const tensor::Tensor<float>&);
template tensor::Tensor<double> solve<double>(const tensor::Tensor<double>&, const tensor::Tensor<double>&);
template tensor::Tensor<float> solve<float>(const tensor::Tensor<float>&, const tensor::Tensor<float>&);

}  // namespace voveve_zida::linalg
