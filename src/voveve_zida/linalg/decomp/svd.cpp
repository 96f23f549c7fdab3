#include "voveve_zida/linalg/decomp/svd.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <type_traits>

#include "base/cancel.hpp"
#include "voveve_zida/linalg/decomp/internal/lane_transpose.hpp"
#include "voveve_zida/linalg/decomp/internal/scale.hpp"
#include "voveve_zida/linalg/decomp/internal/width.hpp"
#include "voveve_zida/linalg/internal/construct.hpp"

namespace voveve_zida::linalg::decomp::svd {
namespace {

using error::CoreError;

constexpr int kMaxSweeps = 100;

template <class T>
constexpr T tolerance = T(100) * tensor::epsilon<T>;

// Completion of U. A unit vector whose residual, after one Gram-Schmidt
// pass against the earlier columns, is at least kClearResidual long is
// normalised as it is. A shorter residual above kUsableResidual gets a second
// pass first, which restores orthogonality to rounding level; one at or below
// it counts as lying in the span of the earlier columns. The residuals'
// squares over all unit vectors sum to the dimension left (at least 1), so a
// usable one exists whenever m < 10^6.
template <class T>
constexpr T kClearResidual = T(0.5);
template <class T>
constexpr T kUsableResidual = T(1e-3);

template <class T>
T sum_squares(const T* x, std::size_t len) {
  T s = T(0);
  for (std::size_t i = 0; i < len; ++i) s = s + x[i] * x[i];
  return s;
}

// Descending order with NaN last: a strict weak order even when NaN appears.
template <class T>
bool before(T a, T b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

// The column-major m×m work copy of U: column c at u[c·m]. Projects column
// col off the columns [from, col), one after the other.
template <class T>
void orthogonalise(T* u, std::size_t m, std::size_t col, std::size_t from = 0) {
  T* x = u + col * m;
  for (std::size_t k = from; k < col; ++k) {
    const T* y = u + k * m;
    T d = T(0);
    for (std::size_t r = 0; r < m; ++r) d = d + x[r] * y[r];
    for (std::size_t r = 0; r < m; ++r) x[r] = x[r] - d * y[r];
  }
}

// Column col holds a unit vector e_t already projected off the first `done`
// columns: the rest of the projections, the norm test and the normalisation.
template <class T>
bool finish_trial(T* u, std::size_t m, std::size_t col, std::size_t t, std::vector<char>& in_span,
                  std::size_t done) {
  T* x = u + col * m;
  orthogonalise(u, m, col, done);
  T norm = std::sqrt(sum_squares(x, m));
  if (!(norm <= kUsableResidual<T>) && norm < kClearResidual<T>) {
    orthogonalise(u, m, col);
    norm = std::sqrt(sum_squares(x, m));
  }
  if (norm <= kUsableResidual<T>) {
    in_span[t] = 1;
    return false;
  }
  if (norm > tolerance<T>)
    for (std::size_t r = 0; r < m; ++r) x[r] = x[r] / norm;
  return true;
}

// Fills column col (≥ rank) of U with a unit vector orthogonal to the columns
// before it. e_col is tried first; when it lies in their span, the other
// unit vectors are tried in ascending order. A vector found in the span stays
// there as columns are added, so `in_span` spares it later tries and the
// whole completion stays within m tries beyond one per column. `early`, when
// given, is e_col already projected off the first `done` columns (lane
// stride `stride`).
template <class T>
void complete_column(T* u, std::size_t m, std::size_t col, std::vector<char>& in_span, std::size_t& cursor,
                     const T* early = nullptr, std::size_t stride = 0, std::size_t done = 0) {
  T* x = u + col * m;
  auto try_unit = [&](std::size_t t) {
    std::fill(x, x + m, T(0));
    x[t] = T(1);
    return finish_trial(u, m, col, t, in_span, 0);
  };
  if (!in_span[col]) {
    if (early != nullptr) {
      for (std::size_t r = 0; r < m; ++r) x[r] = early[r * stride];
      if (finish_trial(u, m, col, col, in_span, done)) return;
    } else if (try_unit(col)) {
      return;
    }
  }
  for (; cursor < m; ++cursor)
    if (cursor != col && !in_span[cursor] && try_unit(cursor)) return;
  // Unreachable below 10^6 rows: leave the last residual as it is.
}

// Columns completed together: their first trials e_col … e_col+G−1 do not
// depend on one another's outcome until they meet, so their projections off
// the finished columns run side by side, one lane each. Every lane repeats
// exactly the single-column steps (its sums over ascending rows, one rounded
// product at a time); what was a chain of dependent additions per column
// becomes one vector chain for the group. A column's own pass over one
// finished column also forms its sum for the next one.
constexpr std::size_t kGroup = 32;
// The block (m rows of kGroup lanes) lives in the second-level cache, and
// each pass reads and writes all of it: rows are fetched this far ahead.
constexpr std::size_t kAhead = 8;

// W lanes per vector, kGroup / W vectors per row of the block. The sums live
// in vector registers (fully unrolled over the row): the chain of additions
// over the rows is the critical path.
template <class T, std::size_t W>
[[gnu::always_inline]] inline void project_group_body(const T* u, std::size_t m, std::size_t col, T* block) {
  typedef T V __attribute__((vector_size(W * sizeof(T))));
  typedef T VU __attribute__((vector_size(W * sizeof(T)), aligned(sizeof(T)), may_alias));
  constexpr std::size_t N = kGroup / W;
  static_assert(N * W == kGroup && N <= 16);
  if (col == 0) return;
  V d[N];
#pragma GCC unroll 16
  for (std::size_t j = 0; j < N; ++j) d[j] = V{} + T(0);
  for (std::size_t r = 0; r < m; ++r) {
    const VU* b = reinterpret_cast<const VU*>(block + r * kGroup);
#pragma GCC unroll 16
    for (std::size_t j = 0; j < N; ++j) d[j] = d[j] + b[j] * u[r];
  }
  for (std::size_t k = 0; k < col; ++k) {
    const T* y = u + k * m;
    if (k + 1 < col) {
      const T* yn = y + m;
      V dn[N];
#pragma GCC unroll 16
      for (std::size_t j = 0; j < N; ++j) dn[j] = V{} + T(0);
      for (std::size_t r = 0; r < m; ++r) {
        VU* b = reinterpret_cast<VU*>(block + r * kGroup);
        const T yr = y[r], ynr = yn[r];
        const char* ahead = reinterpret_cast<const char*>(block + std::min(r + kAhead, m - 1) * kGroup);
#pragma GCC unroll 16
        for (std::size_t j = 0; j < kGroup * sizeof(T); j += 64) __builtin_prefetch(ahead + j, 1, 3);
#pragma GCC unroll 16
        for (std::size_t j = 0; j < N; ++j) {
          const V x = b[j] - d[j] * yr;
          b[j] = x;
          dn[j] = dn[j] + x * ynr;
        }
      }
#pragma GCC unroll 16
      for (std::size_t j = 0; j < N; ++j) d[j] = dn[j];
    } else {
      for (std::size_t r = 0; r < m; ++r) {
        VU* b = reinterpret_cast<VU*>(block + r * kGroup);
        const T yr = y[r];
#pragma GCC unroll 16
        for (std::size_t j = 0; j < N; ++j) b[j] = b[j] - d[j] * yr;
      }
    }
  }
}

template <class T>
void project_group_base(const T* u, std::size_t m, std::size_t col, T* block) {
  project_group_body<T, 16 / sizeof(T)>(u, m, col, block);
}
template <class T>
__attribute__((target("avx2"))) void project_group_avx2(const T* u, std::size_t m, std::size_t col, T* block) {
  project_group_body<T, 32 / sizeof(T)>(u, m, col, block);
}
template <class T>
__attribute__((target("avx512f"))) void project_group_avx512(const T* u, std::size_t m, std::size_t col,
                                                             T* block) {
  project_group_body<T, 64 / sizeof(T)>(u, m, col, block);
}

// block (m rows of kGroup lanes): lane j becomes e_{col+j} projected off the
// columns [0, col) of u.
template <class T>
void project_group(const T* u, std::size_t m, std::size_t col, T* block) {
  std::fill(block, block + m * kGroup, T(0));
  for (std::size_t j = 0; j < kGroup && col + j < m; ++j) block[(col + j) * kGroup + j] = T(1);
  switch (width::active_path()) {
    case width::Path::Avx512:
      return project_group_avx512(u, m, col, block);
    case width::Path::Avx2:
      return project_group_avx2(u, m, col, block);
    default:
      return project_group_base(u, m, col, block);
  }
}

std::atomic<bool> grouped_completion{true};

// ---------------------------------------------------------------------------
// Sweeps by levels. Rotations of disjoint column pairs commute exactly: each
// reads and writes only its own two columns (of W and of V), and its decision
// depends on nothing else. Pair (p, q) of the cyclic order follows the last
// pair before it that touches p, (p, q−1) or (p−1, p), and the last one that
// touches q, (p−1, q); so every pair of level p + q depends only on pairs of
// lower levels, and the pairs of one level can run in any order. Their sums
// are chains of dependent additions over the rows; K pairs run side by side,
// one vector lane each: K rows of each of their 2K columns are loaded and
// transposed in registers, and every lane repeats the single pair's sums over
// ascending rows, with the same rounded products. So the results are the bits
// of the cyclic order.
template <class T, std::size_t K>
struct Lanes {
  static_assert(sizeof(T) == 8 && K <= 8);
  typedef T V __attribute__((vector_size(K * sizeof(T))));
  typedef T VU __attribute__((vector_size(K * sizeof(T)), aligned(sizeof(T)), may_alias));
  // Lane j: the sums of squares of columns cp[j] and cq[j] and their inner
  // product, each over rows 0 … m−1 in order.
  [[gnu::always_inline]] static inline void sums(const T* const* cp, const T* const* cq, std::size_t m, T* a,
                                                 T* b, T* g) {
    V sa = V{} + T(0), sb = sa, sg = sa;
    std::size_t i = 0;
    for (; i + K <= m; i += K) {
      V x[K], y[K];
#pragma GCC unroll 8
      for (std::size_t j = 0; j < K; ++j) {
        x[j] = *reinterpret_cast<const VU*>(cp[j] + i);
        y[j] = *reinterpret_cast<const VU*>(cq[j] + i);
      }
      lanes::transpose<V, K>(x);
      lanes::transpose<V, K>(y);
#pragma GCC unroll 8
      for (std::size_t r = 0; r < K; ++r) {
        sa = sa + x[r] * x[r];
        sb = sb + y[r] * y[r];
        sg = sg + x[r] * y[r];
      }
    }
    for (; i < m; ++i) {
      V x, y;
#pragma GCC unroll 8
      for (std::size_t j = 0; j < K; ++j) {
        x[j] = cp[j][i];
        y[j] = cq[j][i];
      }
      sa = sa + x * x;
      sb = sb + y * y;
      sg = sg + x * y;
    }
#pragma GCC unroll 8
    for (std::size_t j = 0; j < K; ++j) {
      a[j] = sa[j];
      b[j] = sb[j];
      g[j] = sg[j];
    }
  }
};

// Columns x and y of length len: (x, y) becomes (c·x − s·y, s·x + c·y).
template <class T>
[[gnu::always_inline]] inline void rotate_pair_body(T* __restrict x, T* __restrict y, std::size_t len, T c, T s) {
  for (std::size_t i = 0; i < len; ++i) {
    const T a = x[i], b = y[i];
    x[i] = c * a - s * b;
    y[i] = s * a + c * b;
  }
}

template <class T>
struct SweepKernels {
  std::size_t lanes;
  void (*sums)(const T* const*, const T* const*, std::size_t, T*, T*, T*);
  void (*rotate)(T*, T*, std::size_t, T, T);
};

template <class T>
void sums_base(const T* const* cp, const T* const* cq, std::size_t m, T* a, T* b, T* g) {
  Lanes<T, 2>::sums(cp, cq, m, a, b, g);
}
template <class T>
void rotate_pair_base(T* x, T* y, std::size_t len, T c, T s) {
  rotate_pair_body(x, y, len, c, s);
}
template <class T>
__attribute__((target("avx2"))) void sums_avx2(const T* const* cp, const T* const* cq, std::size_t m, T* a, T* b,
                                               T* g) {
  Lanes<T, 4>::sums(cp, cq, m, a, b, g);
}
template <class T>
__attribute__((target("avx2"))) void rotate_pair_avx2(T* x, T* y, std::size_t len, T c, T s) {
  rotate_pair_body(x, y, len, c, s);
}
template <class T>
__attribute__((target("avx512f"))) void sums_avx512(const T* const* cp, const T* const* cq, std::size_t m, T* a,
                                                    T* b, T* g) {
  Lanes<T, 8>::sums(cp, cq, m, a, b, g);
}
template <class T>
__attribute__((target("avx512f"))) void rotate_pair_avx512(T* x, T* y, std::size_t len, T c, T s) {
  rotate_pair_body(x, y, len, c, s);
}

template <class T>
SweepKernels<T> sweep_kernels() {
  switch (width::active_path()) {
    case width::Path::Avx512:
      return {8, sums_avx512<T>, rotate_pair_avx512<T>};
    case width::Path::Avx2:
      return {4, sums_avx2<T>, rotate_pair_avx2<T>};
    default:
      return {2, sums_base<T>, rotate_pair_base<T>};
  }
}

// Below this many columns most levels hold fewer pairs than lanes.
constexpr std::size_t kLevelSweepColumns = 24;
// The columns of W and V two blocks of pairs may hold: half the
// second-level cache of current processors.
constexpr std::size_t kTileBytes = std::size_t{1} << 20;

// The sweeps on W (m×n) and V (n×n), both column-major, by levels; the same
// bits as the cyclic pair order.
// The rotation that zeroes the pair's inner product gamma (alpha and beta
// being the columns' squared norms), or false when the pair is already
// orthogonal to within tau.
template <class T>
[[gnu::always_inline]] inline bool pair_rotation(T alpha, T beta, T gamma, T tau, T& c, T& sn) {
  if (tau * std::sqrt(alpha * beta) >= std::abs(gamma)) return false;
  const T zeta = (beta - alpha) / (T(2) * gamma);
  const T t = zeta >= T(0) ? T(1) / (zeta + std::sqrt(T(1) + zeta * zeta))
                           : T(-1) / (std::sqrt(T(1) + zeta * zeta) - zeta);
  c = T(1) / std::sqrt(T(1) + t * t);
  sn = c * t;
  return true;
}

template <class T>
void sweep_by_levels(std::vector<T>& w, std::vector<T>& v, std::size_t m, std::size_t n, int max_sweeps, T tau) {
  const SweepKernels<T> k = sweep_kernels<T>();
  const std::size_t K = k.lanes;
  T a[8], b[8], g[8];
  const T* cp[8];
  const T* cq[8];
  // The columns in blocks of `tile`, whose pairs run block pair by block
  // pair (P ≤ Q, in row order): each pair still follows the pairs it depends
  // on, and the two blocks' columns of W and V stay in the second-level cache.
  const std::size_t per_column = detail::checked_size(2 * sizeof(T), m + n);
  const std::size_t tile = std::max(2 * K, kTileBytes / per_column / K * K);
  // One sweep of a tall matrix takes seconds: the pairs are counted by the
  // elements they touch.
  base::CancelCounter cancel(std::uint64_t{1} << 20);
  for (int sweep = 0; sweep < max_sweeps; ++sweep) {
    base::check_cancel();
    bool rotated = false;
    for (std::size_t pa = 0; pa + 1 < n; pa += tile) {
      const std::size_t pb = std::min(n, pa + tile);
      for (std::size_t qa = pa; qa < n; qa += tile) {
        const std::size_t qb = std::min(n, qa + tile);
        // Levels of this block pair: p in [pa, pb), q in [qa, qb), p < q.
        const std::size_t first = pa + std::max(qa, pa + 1), last = (pb - 1) + (qb - 1);
        for (std::size_t level = first; level <= last; ++level) {
          const std::size_t p_lo = std::max(pa, level >= qb - 1 ? level - (qb - 1) : 0);
          const std::size_t p_hi = std::min({pb - 1, level - qa, (level - 1) / 2});
          for (std::size_t p0 = p_lo; p0 <= p_hi; p0 += K) {
            const std::size_t q0 = level - p0, count = std::min(K, p_hi + 1 - p0);
            cancel.add(count * (m + n));
            // Lanes past the run repeat its first pair; their sums are not used.
            for (std::size_t j = 0; j < K; ++j) {
              const std::size_t jj = j < count ? j : 0;
              cp[j] = w.data() + (p0 + jj) * m;
              cq[j] = w.data() + (q0 - jj) * m;
            }
            k.sums(cp, cq, m, a, b, g);
            for (std::size_t j = 0; j < count; ++j) {
              T c, sn;
              if (!pair_rotation(a[j], b[j], g[j], tau, c, sn)) continue;
              const std::size_t p = p0 + j, q = q0 - j;
              k.rotate(w.data() + p * m, w.data() + q * m, m, c, sn);
              k.rotate(v.data() + p * n, v.data() + q * n, n, c, sn);
              rotated = true;
            }
          }
        }
      }
    }
    if (!rotated) break;
  }
}

// The largest singular value over the smallest (descending s): 0 for none,
// infinity when the smallest counts as zero against the scale of the
// largest.
template <class T>
T condition_of(const std::vector<T>& s) {
  if (s.empty()) return T(0);
  const T smallest = std::fabs(s.back());
  if (smallest < T(kSingularTolerance) * scale::power_of_two_below(s.front()) || smallest == T(0))
    return std::numeric_limits<T>::infinity();
  return s.front() / s.back();
}

}  // namespace

template <Float T>
SvdDecomposition<T> SvdDecomposition<T>::svd_tall(const T* a, std::size_t m, std::size_t n, bool form_u) {
  const T tau = tolerance<T>;
  // Columns of W and of V are stored contiguously (column-major): every
  // sum and rotation below walks one or two columns.
  // Every size first, so that a shape whose U cannot exist fails before any work.
  const std::size_t mn = detail::checked_size(m, n), nn = detail::checked_size(n, n),
                    mm = form_u ? detail::checked_size(m, m) : 0;
  std::vector<T> w(mn);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) w[j * m + i] = a[i * n + j];
  // The sweeps run on the matrix scaled by the power of two that brings its
  // largest entry into [1, 2): no column's sum of squares, nor the product
  // of two, overflows, none that matters underflows, and a matrix scaled by
  // a power of two takes the same rotations and gives the same U and V. A
  // NaN or infinite entry is left as it is, to reach the results.
  const std::optional<int> exponent = scale::largest_exponent(w.data(), w.size());
  if (exponent) scale::times_power_of_two(w.data(), w.size(), -*exponent);
  std::vector<T> v(nn, T(0));
  for (std::size_t j = 0; j < n; ++j) v[j * n + j] = T(1);

  if (n >= kLevelSweepColumns) {
    sweep_by_levels(w, v, m, n, kMaxSweeps, tau);
  } else if (m > 0 && n > 0) {
    // A column's sum of squares is recomputed only after the column changed:
    // the same sum over unchanged values is the same number.
    std::vector<T> sq(n);
    std::vector<char> fresh(n, 0);
    for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
      base::check_cancel();
      bool rotated = false;
      for (std::size_t p = 0; p + 1 < n; ++p) {
        base::check_cancel();  // a row of pairs is (n − p)·(m + n) work
        for (std::size_t q = p + 1; q < n; ++q) {
          T* wp = w.data() + p * m;
          T* wq = w.data() + q * m;
          // The sums are chains of dependent additions; forming the needed
          // ones in one loop lets their chains overlap.
          T gamma = T(0);
          if (!fresh[p] && !fresh[q]) {
            T a = T(0), b = T(0);
            for (std::size_t i = 0; i < m; ++i) {
              a = a + wp[i] * wp[i];
              b = b + wq[i] * wq[i];
              gamma = gamma + wp[i] * wq[i];
            }
            sq[p] = a;
            sq[q] = b;
          } else if (!fresh[p] || !fresh[q]) {
            const T* x = fresh[p] ? wq : wp;
            T a = T(0);
            for (std::size_t i = 0; i < m; ++i) {
              a = a + x[i] * x[i];
              gamma = gamma + wp[i] * wq[i];
            }
            sq[fresh[p] ? q : p] = a;
          } else {
            for (std::size_t i = 0; i < m; ++i) gamma = gamma + wp[i] * wq[i];
          }
          fresh[p] = fresh[q] = 1;
          T c, sn;
          if (!pair_rotation(sq[p], sq[q], gamma, tau, c, sn)) continue;
          for (std::size_t i = 0; i < m; ++i) {
            const T x = wp[i], y = wq[i];
            wp[i] = c * x - sn * y;
            wq[i] = sn * x + c * y;
          }
          T* vp = v.data() + p * n;
          T* vq = v.data() + q * n;
          for (std::size_t i = 0; i < n; ++i) {
            const T x = vp[i], y = vq[i];
            vp[i] = c * x - sn * y;
            vq[i] = sn * x + c * y;
          }
          fresh[p] = fresh[q] = 0;
          rotated = true;
        }
      }
      if (!rotated) break;
    }
  }

  std::vector<T> sigma(n);
  for (std::size_t j = 0; j < n; ++j) sigma[j] = std::sqrt(sum_squares(w.data() + j * m, m));
  // A column of W is negligible against the matrix's scale: the rotations
  // keep the columns' directions orthogonal to within τ whatever their
  // lengths, so only that scale tells a column of rounding from a direction
  // of A.
  T largest = T(0);
  for (const T x : sigma)
    if (std::isfinite(x)) largest = std::max(largest, x);
  const T negligible = tau * scale::power_of_two_below(largest);

  // U's columns in the work copy: first the r columns of W whose σ is not
  // negligible, in order, then those whose σ is (a zero or negligible column
  // of W, or NaN), which are completed like the columns n … m−1 so that U is
  // orthogonal whatever the rank. At full rank r = n and nothing moves.
  std::vector<std::size_t> slot(n);
  std::size_t rank = 0;
  for (std::size_t j = 0; j < n; ++j)
    if (sigma[j] > negligible) slot[j] = rank++;
  for (std::size_t j = 0, h = rank; j < n; ++j)
    if (!(sigma[j] > negligible)) slot[j] = h++;
  std::vector<T> uc(mm, T(0));  // column-major
  for (std::size_t j = 0; form_u && j < n; ++j)
    if (sigma[j] > negligible)
      for (std::size_t i = 0; i < m; ++i) uc[slot[j] * m + i] = w[j * m + i] / sigma[j];
  std::vector<char> in_span(m, 0);
  std::size_t cursor = 0;
  if (!form_u) {
  } else if (grouped_completion.load(std::memory_order_relaxed)) {
    std::vector<T> block;
    for (std::size_t col = rank; col < m; col += kGroup) {
      base::check_cancel();
      block.resize(detail::checked_size(m, kGroup));
      project_group(uc.data(), m, col, block.data());
      for (std::size_t j = 0; j < kGroup && col + j < m; ++j)
        complete_column(uc.data(), m, col + j, in_span, cursor, block.data() + j, kGroup, col);
    }
  } else {
    for (std::size_t col = rank; col < m; ++col) {
      base::check_cancel();
      complete_column(uc.data(), m, col, in_span, cursor);
    }
  }

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return before(sigma[x], sigma[y]); });

  SvdDecomposition out;
  out.m_ = m;
  out.n_ = n;
  out.s_.resize(n);
  out.u_.assign(mm, T(0));
  out.vt_.assign(nn, T(0));
  for (std::size_t k = 0; form_u && k < m; ++k) {
    const std::size_t src = k < n ? slot[order[k]] : k;
    for (std::size_t i = 0; i < m; ++i) out.u_[i * m + k] = uc[src * m + i];
  }
  for (std::size_t k = 0; k < n; ++k) {
    out.s_[k] = sigma[order[k]];
    std::copy_n(v.data() + order[k] * n, n, out.vt_.data() + k * n);
  }
  // Formed before the values are scaled back, where the smallest may
  // underflow.
  out.condition_ = condition_of(out.s_);
  if (exponent) {
    for (T& x : out.s_) {
      const T scaled = x;
      x = std::ldexp(scaled, *exponent);
      if (std::isinf(x) && !std::isinf(scaled))
        throw CoreError::refused("SVD: a singular value lies beyond the double range");
    }
  }
  return out;
}

template <Float T>
SvdDecomposition<T> SvdDecomposition<T>::decompose(const Tensor<T>& a) {
  if (a.ndim() != 2) throw CoreError::invalid_argument("SVD requires a 2-D tensor (matrix)");
  const std::size_t m = a.shape()[0], n = a.shape()[1];
  if (m >= n) return svd_tall(a.raw(), m, n);
  std::vector<T> at(detail::checked_size(n, m));
  const std::size_t mm = detail::checked_size(m, m), nn = detail::checked_size(n, n);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) at[j * m + i] = a.raw()[i * n + j];
  SvdDecomposition t = svd_tall(at.data(), n, m);
  // t: U′ is n×n, V′ᵀ is m×m. U = (V′ᵀ)ᵀ, Vᵀ = (U′)ᵀ.
  SvdDecomposition out;
  out.m_ = m;
  out.n_ = n;
  out.s_ = std::move(t.s_);
  out.condition_ = t.condition_;
  out.u_.resize(mm);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) out.u_[i * m + j] = t.vt_[j * m + i];
  out.vt_.resize(nn);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) out.vt_[i * n + j] = t.u_[j * n + i];
  return out;
}

template <Float T>
typename SvdDecomposition<T>::RightFactors SvdDecomposition<T>::right_factors(const Tensor<T>& a) {
  if (a.ndim() != 2) throw CoreError::invalid_argument("SVD requires a 2-D tensor (matrix)");
  const std::size_t m = a.shape()[0], n = a.shape()[1];
  // A wide matrix's Vᵀ is the U of its transpose, which must be formed.
  SvdDecomposition d = m >= n ? svd_tall(a.raw(), m, n, false) : decompose(a);
  return {std::move(d.s_), std::move(d.vt_)};
}

template <Float T>
Tensor<T> SvdDecomposition<T>::s() const {
  return detail::by_construction(std::vector<T>(s_), {s_.size()}, "s length matches its own len by construction");
}
template <Float T>
Tensor<T> SvdDecomposition<T>::u() const {
  return detail::by_construction(std::vector<T>(u_), {m_, m_}, "u length equals m*m by construction");
}
template <Float T>
Tensor<T> SvdDecomposition<T>::vt() const {
  return detail::by_construction(std::vector<T>(vt_), {n_, n_}, "vt length equals n*n by construction");
}

template <Float T>
std::size_t SvdDecomposition<T>::rank(T tol) const noexcept {
  std::size_t count = 0;
  for (T s : s_) count += tol < s ? 1 : 0;
  return count;
}

template <Float T>
T SvdDecomposition<T>::condition_number() const noexcept {
  return condition_;
}

template <Float T>
Tensor<T> min_norm_lstsq(const Tensor<T>& a, const Tensor<T>& b) {
  if (a.ndim() != 2) throw CoreError::invalid_argument("SVD requires a 2-D tensor (matrix)");
  if (b.ndim() != 1) throw CoreError::invalid_argument("least squares: `b` must be a 1-D tensor");
  const std::size_t m = a.shape()[0], n = a.shape()[1];
  if (b.numel() != m) throw CoreError::dimension_mismatch({m}, b.shape());
  // x(a·2^i, b·2^j) = x(a, b)·2^(j−i): the solve runs on a and b scaled by
  // powers of two to largest entries in [1, 2), where no square of a
  // singular value and no sum of products over- or underflows. A NaN or
  // infinite entry leaves its side unscaled.
  std::vector<T> as(a.data().begin(), a.data().end()), bs(b.data().begin(), b.data().end());
  const int ea = scale::largest_exponent(as.data(), as.size()).value_or(0);
  const int eb = scale::largest_exponent(bs.data(), bs.size()).value_or(0);
  scale::times_power_of_two(as.data(), as.size(), -ea);
  scale::times_power_of_two(bs.data(), bs.size(), -eb);
  const Tensor<T> scaled = Tensor<T>::from_vec(std::move(as), {m, n});
  const typename SvdDecomposition<T>::RightFactors f = SvdDecomposition<T>::right_factors(scaled);
  std::vector<T> x(n, T(0));
  if (f.s.empty()) return detail::by_construction(std::move(x), {n}, "x length is n by construction");
  const T tol = f.s.front() * static_cast<T>(std::max(m, n)) * std::numeric_limits<T>::epsilon();
  const T* pa = scaled.raw();
  const T* pb = bs.data();
  // x = sum over the kept directions v_i of v_i (u_i·b) / s_i, with u_i = a v_i / s_i
  // formed one at a time instead of the whole m×m U.
  for (std::size_t i = 0; i < f.s.size(); ++i) {
    const T s = f.s[i];
    if (!(s > tol)) continue;
    const T* v = f.vt.data() + i * n;
    T ub = T(0);
    for (std::size_t r = 0; r < m; ++r) {
      T av = T(0);
      for (std::size_t c = 0; c < n; ++c) av += pa[r * n + c] * v[c];
      ub += av * pb[r];
    }
    const T coef = ub / (s * s);
    for (std::size_t c = 0; c < n; ++c) x[c] += coef * v[c];
  }
  for (T& xc : x) {
    const T unscaled = xc;
    xc = std::ldexp(unscaled, eb - ea);
    if (std::isinf(xc) && !std::isinf(unscaled))
      throw CoreError::refused("least squares: a coefficient lies beyond the double range");
  }
  return detail::by_construction(std::move(x), {n}, "x length is n by construction");
}

template Tensor<double> min_norm_lstsq<double>(const Tensor<double>&, const Tensor<double>&);

void use_grouped_completion(bool on) noexcept { grouped_completion.store(on, std::memory_order_relaxed); }

template class SvdDecomposition<double>;

}  // namespace voveve_zida::linalg::decomp::svd
