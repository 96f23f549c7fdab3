#include "voveve_zida/linalg/decomp/eig.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <type_traits>

#include <immintrin.h>

#include "base/cancel.hpp"
#include "voveve_zida/linalg/decomp/internal/lane_transpose.hpp"
#include "voveve_zida/linalg/decomp/internal/scale.hpp"
#include "voveve_zida/linalg/decomp/internal/width.hpp"
#include "voveve_zida/linalg/internal/construct.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace voveve_zida::linalg::decomp::eig {
namespace {

using error::CoreError;

constexpr int kMaxSweeps = 100;

// A pair is left alone when its entry is negligible against the two
// diagonal entries it couples, |a_pq| ≤ ε·√|a_pp|·√|a_qq|: leaving it moves
// their eigenvalues by less than a rounding of their own, however small
// they are beside the rest of the matrix. The sweeps end with the first
// that leaves every pair alone. Beside a zero diagonal entry only a zero
// entry is negligible.
template <class T>
bool negligible(T apq, T app, T aqq) {
  return std::abs(apq) <= tensor::epsilon<T> * std::sqrt(std::abs(app)) * std::sqrt(std::abs(aqq));
}

// Bitwise symmetry. Every rotation writes A[l][p] and A[p][l] (and the q
// pair) with the same value, so a matrix that starts bitwise symmetric stays
// so, and its column p can be read from the contiguous row p.
template <class T>
bool bitwise_symmetric(const T* a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (std::memcmp(a + i * n + j, a + j * n + i, sizeof(T)) != 0) return false;
  return true;
}

// Entries [from, to) of rows p and q: (r, u) becomes (c·r − s·u, c·u + s·r).
// The same operations at every instruction-set width.
template <class T>
[[gnu::always_inline]] inline void rotate_body(T* __restrict rp, T* __restrict rq, std::size_t from,
                                               std::size_t to, T c, T s) {
  for (std::size_t l = from; l < to; ++l) {
    const T r = rp[l], u = rq[l];
    rp[l] = c * r - s * u;
    rq[l] = c * u + s * r;
  }
}
template <class T>
void rotate_base(T* rp, T* rq, std::size_t from, std::size_t to, T c, T s) {
  rotate_body(rp, rq, from, to, c, s);
}
template <class T>
__attribute__((target("avx2"))) void rotate_avx2(T* rp, T* rq, std::size_t from, std::size_t to, T c, T s) {
  rotate_body(rp, rq, from, to, c, s);
}
template <class T>
__attribute__((target("avx512f"))) void rotate_avx512(T* rp, T* rq, std::size_t from, std::size_t to, T c, T s) {
  rotate_body(rp, rq, from, to, c, s);
}
// Rows p and q of A and columns p and q of V over [0, n) in one pass.
template <class T>
[[gnu::always_inline]] inline void rotate_both_body(T* rp, T* rq, T* vp, T* vq, std::size_t n, T c, T s) {
  rotate_body(rp, rq, 0, n, c, s);
  rotate_body(vp, vq, 0, n, c, s);
}
template <class T>
void rotate_both_base(T* rp, T* rq, T* vp, T* vq, std::size_t n, T c, T s) {
  rotate_both_body(rp, rq, vp, vq, n, c, s);
}
template <class T>
__attribute__((target("avx2"))) void rotate_both_avx2(T* rp, T* rq, T* vp, T* vq, std::size_t n, T c, T s) {
  rotate_both_body(rp, rq, vp, vq, n, c, s);
}
template <class T>
__attribute__((target("avx512f"))) void rotate_both_avx512(T* rp, T* rq, T* vp, T* vq, std::size_t n, T c, T s) {
  rotate_both_body(rp, rq, vp, vq, n, c, s);
}

// The eigenvector columns never feed back into A, and each entry of a column
// sees the rotations in their order whatever the other entries do. So the
// rotations are recorded and applied later a block of entries at a time:
// the block of every column stays in cache for the whole list, instead of
// two whole columns streaming through it per rotation.
// n·n fits a size_t, so n fits 32 bits.
template <class T>
struct Rotation {
  std::uint32_t p, q;
  T c, s;
};
constexpr std::size_t kListLength = 4096;
// Below this order the eigenvectors stay in cache in the same pass as A's
// rows, and that is quicker (measured: the orders cross near 250).
constexpr std::size_t kRecordFrom = 256;

// A block of entries of every column is rotated through the whole list.
// Consecutive rotations share column p, whose block stays in registers
// between them. Each width holds the block in registers of its own size; the
// operations are element-wise, so every width computes the same bits. The
// entries past the last whole block go one by one.
template <class T>
void apply_rotations_tail(T* v, std::size_t n, std::size_t m0, const Rotation<T>* list, std::size_t count) {
  if (m0 < n)
    for (std::size_t k = 0; k < count; ++k)
      rotate_body(v + list[k].p * n, v + list[k].q * n, m0, n, list[k].c, list[k].s);
}
// One body for every width: the rows [m0, m0 + W * kRegs) of column p stay in
// registers through its run of rotations, each partner column q streaming by.
template <class T, int W, std::size_t kRegs>
[[gnu::always_inline]] inline void apply_rotations_body(T* v, std::size_t n, const Rotation<T>* list,
                                                        std::size_t count) {
  typedef T V __attribute__((vector_size(W * sizeof(T))));
  typedef T VU __attribute__((vector_size(W * sizeof(T)), aligned(sizeof(T)), may_alias));
  constexpr std::size_t kRows = W * kRegs;
  std::size_t m0 = 0;
  for (; m0 + kRows <= n; m0 += kRows)
    for (std::size_t k = 0; k < count;) {
      T* x = v + list[k].p * n + m0;
      V a[kRegs];
#pragma GCC unroll 8
      for (std::size_t j = 0; j < kRegs; ++j) a[j] = *reinterpret_cast<const VU*>(x + j * W);
      for (const std::uint32_t p = list[k].p; k < count && list[k].p == p; ++k) {
        T* y = v + list[k].q * n + m0;
        // x - 0 is x for every x, -0 and NaN included: a plain broadcast.
        const V c = list[k].c - V{}, s = list[k].s - V{};
#pragma GCC unroll 8
        for (std::size_t j = 0; j < kRegs; ++j) {
          const V r = a[j], u = *reinterpret_cast<const VU*>(y + j * W);
          a[j] = c * r - s * u;
          *reinterpret_cast<VU*>(y + j * W) = c * u + s * r;
        }
      }
#pragma GCC unroll 8
      for (std::size_t j = 0; j < kRegs; ++j) *reinterpret_cast<VU*>(x + j * W) = a[j];
    }
  apply_rotations_tail(v, n, m0, list, count);
}
void apply_rotations_base(double* v, std::size_t n, const Rotation<double>* list, std::size_t count) {
  apply_rotations_body<double, 2, 4>(v, n, list, count);
}
__attribute__((target("avx2"))) void apply_rotations_avx2(double* v, std::size_t n, const Rotation<double>* list,
                                                          std::size_t count) {
  apply_rotations_body<double, 4, 8>(v, n, list, count);
}
__attribute__((target("avx512f"))) void apply_rotations_avx512(double* v, std::size_t n,
                                                               const Rotation<double>* list, std::size_t count) {
  apply_rotations_body<double, 8, 8>(v, n, list, count);
}
template <class T>
void apply_rotations(T* v, std::size_t n, const Rotation<T>* list, std::size_t count) {
  switch (width::active_path()) {
    case width::Path::Avx512:
      return apply_rotations_avx512(v, n, list, count);
    case width::Path::Avx2:
      return apply_rotations_avx2(v, n, list, count);
    default:
      return apply_rotations_base(v, n, list, count);
  }
}

template <class T>
using RotateRows = void (*)(T*, T*, std::size_t, std::size_t, T, T);
template <class T>
using RotateBoth = void (*)(T*, T*, T*, T*, std::size_t, T, T);

template <class T>
RotateBoth<T> rotate_both() {
  switch (width::active_path()) {
    case width::Path::Avx512:
      return rotate_both_avx512<T>;
    case width::Path::Avx2:
      return rotate_both_avx2<T>;
    default:
      return rotate_both_base<T>;
  }
}

template <class T>
RotateRows<T> rotate_rows() {
  switch (width::active_path()) {
    case width::Path::Avx512:
      return rotate_avx512<T>;
    case width::Path::Avx2:
      return rotate_avx2<T>;
    default:
      return rotate_base<T>;
  }
}

// Mirroring a rotated row into its column writes one entry in every row, a
// cache line each. The columns rotated as q within one aligned window of
// kWindow columns are mirrored together, so each row is written once per
// window. Until then a later rotation in the window reads its own row's stale
// entries at those columns, so it first copies them from the rows of the
// deferred columns, which hold the current values.
constexpr std::size_t kWindow = 8;

struct Deferred {
  std::size_t base = 0;   // first column of the window
  unsigned mask = 0;      // bit j: column base + j is deferred
  std::size_t cols[kWindow];
  std::size_t count = 0;
  bool holds(std::size_t c) const { return c >= base && c - base < kWindow && (mask >> (c - base) & 1u); }
};

// A full window (columns c0 … c0+7) into rows [l0, l1): blocks of eight rows
// of the window's rows, transposed in registers. Only copies, so every width
// writes the same bits.
template <class T>
[[gnu::always_inline]] inline void mirror_full_window_body(T* A, std::size_t n, std::size_t c0, std::size_t l0,
                                                           std::size_t l1) {
  static_assert(sizeof(T) == 8);
  typedef T V __attribute__((vector_size(8 * sizeof(T))));
  typedef T VU __attribute__((vector_size(8 * sizeof(T)), aligned(sizeof(T)), may_alias));
  std::size_t l = l0;
  for (; l + 8 <= l1; l += 8) {
    V x[8];
#pragma GCC unroll 8
    for (std::size_t c = 0; c < 8; ++c) x[c] = *reinterpret_cast<const VU*>(A + (c0 + c) * n + l);
    lanes::transpose<V, 8>(x);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < 8; ++r) *reinterpret_cast<VU*>(A + (l + r) * n + c0) = x[r];
  }
  for (; l < l1; ++l)
    for (std::size_t c = 0; c < 8; ++c) A[l * n + c0 + c] = A[(c0 + c) * n + l];
}
template <class T>
void mirror_full_window_base(T* A, std::size_t n, std::size_t c0, std::size_t l0, std::size_t l1) {
  for (std::size_t l = l0; l < l1; ++l)
    for (std::size_t c = 0; c < 8; ++c) A[l * n + c0 + c] = A[(c0 + c) * n + l];
}
// Four 4-wide registers hold a 4 x 4 block; the eight-wide shuffles of the
// block above have no single AVX2 instruction and would go through memory.
// The window is two such column halves, each a 4 x 4 transpose per four rows.
__attribute__((target("avx2"))) void mirror_full_window_avx2(double* A, std::size_t n, std::size_t c0,
                                                             std::size_t l0, std::size_t l1) {
  std::size_t l = l0;
  for (; l + 4 <= l1; l += 4) {
#pragma GCC unroll 2
    for (std::size_t h = 0; h < 8; h += 4) {
      const double* src = A + (c0 + h) * n + l;
      const __m256d r0 = _mm256_loadu_pd(src), r1 = _mm256_loadu_pd(src + n);
      const __m256d r2 = _mm256_loadu_pd(src + 2 * n), r3 = _mm256_loadu_pd(src + 3 * n);
      const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
      const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
      double* dst = A + l * n + c0 + h;
      _mm256_storeu_pd(dst, _mm256_permute2f128_pd(t0, t2, 0x20));
      _mm256_storeu_pd(dst + n, _mm256_permute2f128_pd(t1, t3, 0x20));
      _mm256_storeu_pd(dst + 2 * n, _mm256_permute2f128_pd(t0, t2, 0x31));
      _mm256_storeu_pd(dst + 3 * n, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
  }
  for (; l < l1; ++l)
    for (std::size_t c = 0; c < 8; ++c) A[l * n + c0 + c] = A[(c0 + c) * n + l];
}
template <class T>
__attribute__((target("avx512f"))) void mirror_full_window_avx512(T* A, std::size_t n, std::size_t c0,
                                                                  std::size_t l0, std::size_t l1) {
  mirror_full_window_body(A, n, c0, l0, l1);
}
template <class T>
void mirror_full_window(T* A, std::size_t n, std::size_t c0, std::size_t l0, std::size_t l1) {
  if (l0 >= l1) return;
  switch (width::active_path()) {
    case width::Path::Avx512:
      return mirror_full_window_avx512(A, n, c0, l0, l1);
    case width::Path::Avx2:
      return mirror_full_window_avx2(A, n, c0, l0, l1);
    default:
      return mirror_full_window_base(A, n, c0, l0, l1);
  }
}

// Writes the deferred columns into the rows past p. Rows before p are not
// read again in this sweep: their entries past the diagonal are brought up
// to date once, from the lower triangle, when the sweep ends. Of two
// deferred columns a < b, row b was rotated after row a, so entry (b, a) is
// already current in row b and is not overwritten from row a.
template <class T>
void mirror_deferred(T* A, std::size_t n, std::size_t p, Deferred& d) {
  if (d.count == 0) return;
  const std::size_t lo = d.cols[0], hi = d.cols[d.count - 1];
  static_assert(kWindow == 8, "the full-window copy takes eight columns");
  if (d.count == kWindow) {
    // Every column of the window, all past p: the rows outside it in
    // blocks, the window's own rows below.
    mirror_full_window(A, n, lo, p + 1, lo);
    mirror_full_window(A, n, lo, hi + 1, n);
  }
  for (std::size_t l = d.count == kWindow ? lo : p + 1; l < (d.count == kWindow ? hi + 1 : n); ++l) {
    T* row = A + l * n;
    if (l < lo || l > hi) {
      for (std::size_t k = 0; k < d.count; ++k) row[d.cols[k]] = A[d.cols[k] * n + l];
      continue;
    }
    const bool own = d.holds(l);
    for (std::size_t k = 0; k < d.count; ++k) {
      const std::size_t c = d.cols[k];
      if (c == l || (own && l > c)) continue;
      row[c] = A[c * n + l];
    }
  }
  d.count = 0;
  d.mask = 0;
}

// Entries above the diagonal from their mirror images below it: each
// aligned block of eight columns in blocks of rows, the rest one by one.
template <class T>
void mirror_lower_to_upper(T* A, std::size_t n) {
  std::size_t c0 = 0;
  for (; c0 + kWindow <= n; c0 += kWindow) {
    mirror_full_window(A, n, c0, 0, c0);
    for (std::size_t l = c0; l < c0 + kWindow; ++l)
      for (std::size_t c = l + 1; c < c0 + kWindow; ++c) A[l * n + c] = A[c * n + l];
  }
  for (std::size_t l = 0; l < n; ++l)
    for (std::size_t c = std::max(c0, l + 1); c < n; ++c) A[l * n + c] = A[c * n + l];
}

template <class T>
bool before(T a, T b) {
  const T x = std::abs(a), y = std::abs(b);
  if (std::isnan(x)) return false;
  if (std::isnan(y)) return true;
  return x > y;
}

}  // namespace

template <Float T>
EigDecomposition<T> EigDecomposition<T>::decompose_symmetric(const Tensor<T>& input) {
  if (input.ndim() != 2) throw CoreError::invalid_argument("Eigendecomposition requires a 2-D tensor (matrix)");
  if (input.shape()[0] != input.shape()[1]) throw CoreError::invalid_argument("Eigendecomposition requires a square matrix");
  const std::size_t n = input.shape()[0];
  // Each rotation writes two entries in every row: one page per row, so for
  // large matrices huge pages spare most of the address-translation misses.
  std::vector<T> a = tensor::buffer::reserved<T>(detail::checked_size(n, n));
  a.insert(a.end(), input.data().begin(), input.data().end());
  // The rotations run on the matrix scaled by the power of two that brings
  // its largest entry into [1, 2): no product of them overflows, none that
  // matters underflows, and a matrix scaled by a power of two takes the same
  // rotations. A matrix with a NaN or infinite entry is left as it is and
  // every nonzero pair is rotated, so that NaN reaches the results.
  const std::optional<int> exponent = scale::largest_exponent(a.data(), a.size());
  if (exponent) scale::times_power_of_two(a.data(), a.size(), -*exponent);
  // Without an exponent the matrix is zero, where no pair is rotated
  // anyway, or not finite.
  const bool finite = exponent.has_value();
  std::vector<T> v(n * n, T(0));  // column-major: eigenvector column c at v[c·n]
  for (std::size_t i = 0; i < n; ++i) v[i * n + i] = T(1);
  const bool symmetric = bitwise_symmetric(a.data(), n);
  T* A = a.data();
  const RotateRows<T> rotate = rotate_rows<T>();
  const RotateBoth<T> both = rotate_both<T>();
  Deferred deferred;
  const bool record = symmetric && n >= kRecordFrom;
  std::vector<Rotation<T>> list;
  if (record) list.reserve(kListLength);

  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    base::check_cancel();
    bool rotated = false;
    for (std::size_t p = 0; p + 1 < n; ++p) {
      // A sweep of a large matrix takes seconds; a row of pairs is O(n²).
      base::check_cancel();
      for (std::size_t q = p + 1; q < n; ++q) {
        const T apq = A[p * n + q];
        if (apq == T(0) || (finite && negligible(apq, A[p * n + p], A[q * n + q]))) continue;
        rotated = true;
        const T theta = (A[q * n + q] - A[p * n + p]) / (T(2) * apq);
        const T t = theta >= T(0) ? T(1) / (theta + std::sqrt(theta * theta + T(1)))
                                  : T(-1) / (std::sqrt(theta * theta + T(1)) - theta);
        A[p * n + p] = A[p * n + p] - t * apq;
        A[q * n + q] = A[q * n + q] + t * apq;
        A[p * n + q] = T(0);
        A[q * n + p] = T(0);
        const T c = T(1) / std::sqrt(t * t + T(1));
        const T s = t * c;
        T* rp = A + p * n;
        T* rq = A + q * n;
        if (symmetric) {
          // Columns p and q equal rows p and q: update the rows contiguously,
          // then mirror them into the columns. Column q must be mirrored
          // before a rotation reads it through the rows it rotates: before
          // the next window, or here for the entries of row q itself. Column
          // p is not read again until the last rotation with this p
          // (rotations read row p, and the rows they rotate skip entry p), so
          // it is mirrored once after it.
          if (deferred.count > 0 && q - deferred.base >= kWindow) mirror_deferred(A, n, p, deferred);
          for (std::size_t k = 0; k < deferred.count; ++k) rq[deferred.cols[k]] = A[deferred.cols[k] * n + q];
          // Whole rows in one vector pass; the entries at p and q, which the
          // rotation leaves to the lines above, are put back after it.
          const T pp = rp[p], pq = rp[q], qp = rq[p], qq = rq[q];
          if (record) {
            rotate(rp, rq, 0, n, c, s);
            list.push_back({static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(q), c, s});
            if (list.size() == kListLength) {
              apply_rotations(v.data(), n, list.data(), list.size());
              list.clear();
            }
          } else {
            both(rp, rq, v.data() + p * n, v.data() + q * n, n, c, s);
          }
          rp[p] = pp;
          rp[q] = pq;
          rq[p] = qp;
          rq[q] = qq;
          if (deferred.count == 0) deferred.base = q - q % kWindow;
          deferred.cols[deferred.count++] = q;
          deferred.mask |= 1u << (q - deferred.base);
        } else {
          for (std::size_t l = 0; l < n; ++l) {
            if (l == p || l == q) continue;
            const T r = A[l * n + p], u = A[l * n + q];
            const T np = c * r - s * u;
            const T nq = c * u + s * r;
            A[l * n + p] = np;
            rp[l] = np;
            A[l * n + q] = nq;
            rq[l] = nq;
          }
        }
        if (!symmetric) rotate(v.data() + p * n, v.data() + q * n, 0, n, c, s);
      }
      if (symmetric) {
        mirror_deferred(A, n, p, deferred);
        const T* rp = A + p * n;
        for (std::size_t l = p + 1; l < n; ++l) A[l * n + p] = rp[l];
      }
    }
    if (symmetric) mirror_lower_to_upper(A, n);
    if (!rotated) break;
  }
  apply_rotations(v.data(), n, list.data(), list.size());

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return before(A[x * n + x], A[y * n + y]); });
  EigDecomposition out;
  out.n_ = n;
  out.eigenvalues.resize(n);
  out.vectors_.resize(detail::checked_size(n, n));
  for (std::size_t k = 0; k < n; ++k) {
    const T scaled = A[order[k] * n + order[k]];
    out.eigenvalues[k] = exponent ? std::ldexp(scaled, *exponent) : scaled;
    if (std::isinf(out.eigenvalues[k]) && !std::isinf(scaled))
      throw CoreError::refused("Eigendecomposition: an eigenvalue lies beyond the double range");
    for (std::size_t m = 0; m < n; ++m) out.vectors_[m * n + k] = v[order[k] * n + m];
  }
  return out;
}

template <Float T>
Tensor<T> EigDecomposition<T>::eigenvectors() const {
  return detail::by_construction(std::vector<T>(vectors_), {n_, n_},
                                 "eigenvectors length equals n*n by construction");
}

template class EigDecomposition<double>;

}  // namespace voveve_zida::linalg::decomp::eig
