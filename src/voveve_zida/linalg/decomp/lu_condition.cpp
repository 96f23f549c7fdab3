#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "base/cancel.hpp"
#include "voveve_zida/linalg/decomp/internal/lu_parts.hpp"
#include "voveve_zida/linalg/decomp/internal/triangular.hpp"
#include "voveve_zida/linalg/decomp/internal/width.hpp"

namespace voveve_zida::linalg::decomp::lu {
namespace {

// The verdict "singular" does not come from the pivots' sizes, which a
// scaling of rows and columns moves, but from the componentwise condition
// of the system, ρ = ρ(|A⁻¹|·|A|), a number no scaling or permutation of
// rows and columns changes: the smallest relative change of the entries,
// each in its own units, that makes the matrix singular lies between 1 / ρ
// and (3 + 2√2)·n / ρ. The matrix is singular to working precision when the
// estimate of ρ·eps reaches 0.4, or a lower bound of ρ from a vector the
// matrix nearly annihilates does, or when a pivot is exactly 0 (singular at
// every scale). The limit does not grow with n: a row one rounding from a
// combination of others has ρ·eps of 2.5 or more at any order (its estimate
// 0.77 or more), while random Gaussian matrices of order up to a thousand
// estimate below 0.24 in single precision (below 1e-10 in double). A triangle
// has ρ = 1 (|T⁻¹|·|T| is triangular with a unit diagonal), and so does any
// permutation of its rows and columns: such a matrix is singular exactly
// when a diagonal entry is 0. A NaN or infinite entry spreads into the
// results instead.
constexpr double kSingularCondition = 0.4;

template <class T>
T condition_limit() {
  return static_cast<T>(kSingularCondition / static_cast<double>(tensor::epsilon<T>));
}

// dot<T, false>(a, c, count) and dot<T, false>(b, c, count) in one pass over
// c, each summed in exactly that order; the two chains of additions overlap.
template <class T>
[[gnu::always_inline]] inline void dot_pair(const T* a, const T* b, const T* c, std::size_t count, T& sum_a,
                                            T& sum_b) {
  typedef T V __attribute__((vector_size(16)));
  typedef T VU __attribute__((vector_size(16), aligned(sizeof(T)), may_alias));
  constexpr std::size_t W = 16 / sizeof(T);
  constexpr std::size_t NV = 4;
  V s[NV] = {};
  V t[NV] = {};
  std::size_t j = 0;
  const auto at = [](const T* p, std::size_t k) { return *reinterpret_cast<const VU*>(p + k); };
  for (; j + NV * W <= count; j += NV * W)
    for (std::size_t v = 0; v < NV; ++v) {
      const V y = at(c, j + v * W);
      s[v] += at(a, j + v * W) * y;
      t[v] += at(b, j + v * W) * y;
    }
  for (std::size_t v = 0; j + W <= count; j += W, ++v) {
    const V y = at(c, j);
    s[v] += at(a, j) * y;
    t[v] += at(b, j) * y;
  }
  s[0] += s[1];
  t[0] += t[1];
  s[2] += s[3];
  t[2] += t[3];
  s[0] += s[2];
  t[0] += t[2];
  T x = T(0), z = T(0);
  for (std::size_t l = 0; l < W; ++l) x += s[0][l], z += t[0][l];
  for (; j < count; ++j) x += a[j] * c[j], z += b[j] * c[j];
  sum_a = x;
  sum_b = z;
}

// x[j] − a·row[j] for j < count: each element rounds alike at every vector
// width, so the widest the machine has is used.
template <class T>
[[gnu::always_inline]] inline void subtract_multiple(T* x, const T* row, T a, std::size_t count) {
  for (std::size_t j = 0; j < count; ++j) x[j] = x[j] - row[j] * a;
}
// x ← U⁻ᵀ·x for the unit-free upper factor in the rows of lu with reciprocal
// pivots r, each entry's right-hand side taken as x[k] ± 1 with the sign
// of x[k], so that each step adds to what the earlier ones left (LINPACK's
// choice); then x ← L⁻ᵀ·x for the unit lower factor, a row at a time.
template <class T>
[[gnu::always_inline]] inline void greedy_transposed(const T* lu, const T* r, std::size_t n, T* x) {
  // The entry each step finishes is the next step's: it is kept in a
  // register, and the others are updated in memory beside it.
  T next = x[0];
  for (std::size_t k = 0; k < n; ++k) {
    const T yk = ((next >= T(0) ? T(1) : T(-1)) + next) * r[k];
    x[k] = yk;
    if (k + 1 < n) {
      const T* row = lu + k * n;
      next = x[k + 1] - row[k + 1] * yk;
      subtract_multiple(x + k + 2, row + k + 2, yk, n - k - 2);
    }
  }
  next = x[n - 1];
  for (std::size_t k = n; k-- > 1;) {
    const T* row = lu + k * n;
    const T xk = next;
    next = x[k - 1] - row[k - 1] * xk;
    subtract_multiple(x, row, xk, k - 1);
    x[k - 1] = next;
  }
}
#define VOVEVE_ZIDA_LU_AXPY_WIDTH(SUFFIX, TARGET)                                               \
  template <class T>                                                                           \
  TARGET void subtract_multiple_##SUFFIX(T* x, const T* row, T a, std::size_t count) {         \
    subtract_multiple(x, row, a, count);                                                       \
  }                                                                                            \
  template <class T>                                                                           \
  TARGET void greedy_transposed_##SUFFIX(const T* lu, const T* r, std::size_t n, T* x) {       \
    greedy_transposed(lu, r, n, x);                                                            \
  }
#define VOVEVE_ZIDA_NO_TARGET
VOVEVE_ZIDA_LU_AXPY_WIDTH(baseline, VOVEVE_ZIDA_NO_TARGET)
VOVEVE_ZIDA_LU_AXPY_WIDTH(avx2, __attribute__((target("avx2"))))
VOVEVE_ZIDA_LU_AXPY_WIDTH(avx512, __attribute__((target("avx512f"))))
#undef VOVEVE_ZIDA_NO_TARGET
#undef VOVEVE_ZIDA_LU_AXPY_WIDTH

// A sign, + or −, for place i of sequence seed, from a fixed mix of the two
// (the same on every run and every machine).
template <class T>
T pseudo_sign(std::size_t i, std::uint64_t seed) {
  std::uint64_t z = (static_cast<std::uint64_t>(i) + seed) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 31)) * 0xBF58476D1CE4E5B9ull;
  z ^= z >> 29;
  return (z >> 7) & 1 ? T(-1) : T(1);
}

// The componentwise condition of the factored matrix F (P·F = L·U): an
// estimate of Bauer's ρ(|F⁻¹|·|F|), which no scaling of F's rows or columns
// changes. For any positive d, ρ is at most Skeel's ‖D⁻¹·|F⁻¹|·|F|·D‖∞
// (D = diag(d)), with equality at the Perron vector of |F⁻¹|·|F|; that norm
// is ‖D⁻¹·F⁻¹·diag(|F|·d)‖∞, which Hager and Higham's method estimates from
// a few solves with the factors. d starts as the reciprocal of each column's
// largest magnitude, which serves matrices whose columns are in like units.
// The first step of the method and its transpose (two solves) give a lower
// bound of the norm; well below the limit, that settles it. Otherwise the
// whole iteration runs, and while it reads as singular d takes power steps
// toward the Perron vector (|F⁻¹|·|F|·d, with |F⁻¹|·w read as |F⁻¹·(w∘s)|
// for two fixed sign vectors s), which follow each unknown's own units; the
// smallest estimate is the measure.
template <class T>
class ConditionEstimate {
 public:
  // work: room for 7·n values.
  ConditionEstimate(const T* lu, const std::size_t* perm, std::size_t n, const T* f, T* work)
      : lu_(lu), perm_(perm), n_(n), f_(f), work_(work), path_(width::active_path()) {
    T* r = part(6);
    for (std::size_t i = 0; i < n; ++i) r[i] = lu[i * n + i];
    for (std::size_t i = 0; i < n; ++i) r[i] = T(1) / r[i];
  }

  // The columns' largest magnitudes in dinv and their reciprocals in d.
  void column_scales(T* d, T* dinv) {
    const std::size_t n = n_;
    std::fill(dinv, dinv + n, T(0));
    for (std::size_t i = 0; i < n; ++i) {
      cancel_.add(n + 1);
      const T* row = f_ + i * n;
      for (std::size_t j = 0; j < n; ++j) {
        const T x = std::abs(row[j]);
        dinv[j] = x > dinv[j] ? x : dinv[j];
      }
    }
    for (std::size_t j = 0; j < n; ++j) d[j] = T(1) / dinv[j];
  }

  // Estimates for D = diag(d) from here on; dinv holds 1/d, and w, when
  // given, |F|·d.
  void use(const T* d, const T* dinv, const T* w) {
    d_ = d;
    dinv_ = dinv;
    T* out = part(1);
    if (w != nullptr) {
      std::copy(w, w + n_, out);
      return;
    }
    for (std::size_t i = 0; i < n_; ++i) {
      cancel_.add(n_ + 1);
      out[i] = dot<T, true>(f_ + i * n_, d, n_);
    }
  }

  // A lower bound of the norm, from two solves in the manner of LINPACK's
  // estimator: Bᵀ·sign(B·D·e), where the signs e are chosen during the
  // solve with Uᵀ so that each step adds to what the earlier ones left
  // (which draws the vector toward the directions small pivots amplify).
  T first_step() {
    const std::size_t n = n_;
    const T* r = part(6);
    T* x = part(2);
    std::fill(x, x + n, T(0));
    if (path_ == width::Path::Avx512)
      greedy_transposed_avx512(lu_, r, n, x);
    else if (path_ == width::Path::Avx2)
      greedy_transposed_avx2(lu_, r, n, x);
    else
      greedy_transposed_baseline(lu_, r, n, x);
    T* t = part(0);
    for (std::size_t i = 0; i < n; ++i) t[perm_[i]] = x[i];
    cancel_.add(n * n);
    std::copy(t, t + n, x);
    for (std::size_t i = 0; i < n; ++i) x[i] = x[i] >= T(0) ? T(1) : T(-1);
    apply_bt(x);
    T est = T(0);
    for (std::size_t i = 0; i < n; ++i) {
      const T size = std::abs(x[i]);
      est = size > est || std::isnan(size) ? size : est;
    }
    return est;
  }

  // An upper bound of the norm, with no cancellation: |F⁻¹| ≤ M(U)⁻¹·M(L)⁻¹·P
  // entry by entry for the comparison matrices M (the diagonal's magnitudes,
  // the other entries' magnitudes negated), so max(D⁻¹·M(U)⁻¹·M(L)⁻¹·P·w)
  // bounds ‖D⁻¹·|F⁻¹|·|F|·D‖∞, and with it ρ. It grows with n even where the
  // norm does not, so it settles only small matrices.
  // forward, when given, is M(L)⁻¹·P·w already.
  T upper_bound(const T* forward) {
    // A column of each factor at a time, so that the sums of different rows
    // proceed side by side.
    const std::size_t n = n_;
    const T* r = part(6);
    const T* w = part(1);
    T* y = part(0);
    if (forward != nullptr) {
      std::copy(forward, forward + n, y);
    } else {
      for (std::size_t i = 0; i < n; ++i) y[i] = w[perm_[i]];
      for (std::size_t j = 0; j + 1 < n; ++j)
        for (std::size_t i = j + 1; i < n; ++i) y[i] += std::abs(lu_[i * n + j]) * y[j];
    }
    // The entry each column finishes is the next one needed: it is kept in
    // a register, and the others are updated in memory beside it.
    T top = T(0);
    T next = y[n - 1];
    for (std::size_t j = n; j-- > 0;) {
      const T yj = next * std::abs(r[j]);
      y[j] = yj;
      if (j > 0) {
        next = y[j - 1] + std::abs(lu_[(j - 1) * n + j]) * yj;
        for (std::size_t i = 0; i + 1 < j; ++i) y[i] += std::abs(lu_[i * n + j]) * yj;
      }
      const T size = yj * dinv_[j];
      top = size > top || std::isnan(size) ? size : top;
    }
    return top;
  }

  // The whole estimate from d (overwritten, as dinv is).
  T measure(T* d, T* dinv, T limit) {
    const std::size_t n = n_;
    use(d, dinv, nullptr);
    T est = bound();
    // From finite factors, only a solution beyond the range is not finite.
    if (!std::isfinite(est)) return std::numeric_limits<T>::infinity();
    T* v = part(5);
    T* x = part(2);
    for (std::uint64_t step = 0; step < kPowerSteps && !(est < limit); ++step) {
      // One power step, w = |F|·d being in part 1.
      std::fill(v, v + n, T(0));
      for (std::uint64_t seed : {std::uint64_t{0}, 2 * step + 1, 2 * step + 2}) {
        for (std::size_t i = 0; i < n; ++i)
          x[i] = seed == 0 ? (i % 2 == 0 ? part(1)[i] : -part(1)[i]) : part(1)[i] * pseudo_sign<T>(i, seed);
        solve(x);
        for (std::size_t i = 0; i < n; ++i) v[i] += std::abs(x[i]);
      }
      // Taken to a largest entry of 1; an entry that cancelled to 0 in every
      // solve takes the smallest of the others relative to the last d.
      T top = T(0);
      for (std::size_t j = 0; j < n; ++j) top = v[j] > top ? v[j] : top;
      if (!(top > T(0)) || !std::isfinite(top)) break;
      T low = std::numeric_limits<T>::infinity();
      for (std::size_t j = 0; j < n; ++j) {
        v[j] = v[j] / top;
        if (v[j] > T(0)) low = std::min(low, v[j] / d[j]);
      }
      for (std::size_t j = 0; j < n; ++j)
        if (v[j] == T(0)) v[j] = d[j] * low;
      if (!all_finite(v, n)) break;
      for (std::size_t j = 0; j < n; ++j) d[j] = v[j], dinv[j] = T(1) / v[j];
      use(d, dinv, nullptr);
      const T next = bound();
      if (!(next < est)) break;
      est = next;
    }
    return est;
  }

  static constexpr std::uint64_t kPowerSteps = 8;

 private:
  // The larger of the two lower bounds: each method can miss where the
  // other does not, and a scale whose norm is underestimated would be taken
  // for a better one.
  T bound() {
    const T iterated = norm();
    if (!std::isfinite(iterated)) return iterated;
    const T first = first_step();
    return first > iterated || std::isnan(first) ? first : iterated;
  }

  T* part(std::size_t k) { return work_ + k * n_; }

  // x ← F⁻¹·x.
  void solve(T* x) {
    const std::size_t n = n_;
    const T* r = part(6);
    T* y = part(0);
    for (std::size_t i = 0; i < n; ++i) y[i] = x[perm_[i]];
    // Rows i and i + 1 (i even) share their first i terms: i + 1 is never a
    // whole number of vectors, so row i + 1's sum is row i's order of its
    // first i terms with its last term added at the end.
    if (n > 1) y[1] -= dot<T, false>(lu_ + n, y, 1);
    std::size_t i = 2;
    for (; i + 1 < n; i += 2) {
      const T* row = lu_ + i * n;
      T here, next;
      dot_pair(row, row + n, y, i, here, next);
      y[i] -= here;
      y[i + 1] -= next + row[n + i] * y[i];
    }
    if (i < n) y[i] -= dot<T, false>(lu_ + i * n, y, i);
    for (std::size_t i = n; i-- > 0;) {
      const T* row = lu_ + i * n;
      y[i] = (y[i] - dot<T, false>(row + i + 1, y + i + 1, n - i - 1)) * r[i];
    }
    cancel_.add(n * n);
    std::copy(y, y + n, x);
  }

  // x ← F⁻ᵀ·x: Uᵀ then Lᵀ, each a row of the factor at a time, then Pᵀ.
  void solve_transposed(T* x) {
    const std::size_t n = n_;
    const T* r = part(6);
    for (std::size_t k = 0; k < n; ++k) {
      const T* row = lu_ + k * n;
      const T yk = x[k] * r[k];
      x[k] = yk;
      axpy(x + k + 1, row + k + 1, yk, n - k - 1);
    }
    lower_transposed(x);
  }

  // x ← Pᵀ·L⁻ᵀ·x.
  void lower_transposed(T* x) {
    const std::size_t n = n_;
    for (std::size_t k = n; k-- > 1;) {
      const T* row = lu_ + k * n;
      const T tk = x[k];
      axpy(x, row, tk, k);
    }
    T* t = part(0);
    for (std::size_t i = 0; i < n; ++i) t[perm_[i]] = x[i];
    cancel_.add(n * n);
    std::copy(t, t + n, x);
  }

  // The operator B = W·F⁻ᵀ·D⁻¹ (W = diag(w)), whose 1-norm is the estimated
  // norm; v ← B·v returns ‖B·v‖₁.
  T apply_b(T* v) {
    const T* w = part(1);
    for (std::size_t i = 0; i < n_; ++i) v[i] = v[i] * dinv_[i];
    solve_transposed(v);
    T sum = T(0);
    for (std::size_t i = 0; i < n_; ++i) v[i] = v[i] * w[i], sum += std::abs(v[i]);
    return sum;
  }
  void apply_bt(T* v) {
    const T* w = part(1);
    for (std::size_t i = 0; i < n_; ++i) v[i] = v[i] * w[i];
    solve(v);
    for (std::size_t i = 0; i < n_; ++i) v[i] = v[i] * dinv_[i];
  }

  // ‖B‖₁ by LAPACK's xLACN2 iteration (at most five steps, then its
  // alternating-sign test vector).
  T norm() {
    const std::size_t n = n_;
    T* x = part(2);
    T* sign = part(3);
    T* z = part(4);
    const auto largest_at = [n](const T* v) {
      std::size_t at = 0;
      for (std::size_t i = 1; i < n; ++i)
        if (std::abs(v[i]) > std::abs(v[at])) at = i;
      return at;
    };
    std::fill(x, x + n, T(1) / static_cast<T>(n));
    T est = apply_b(x);
    if (n == 1 || !std::isfinite(est)) return est;
    for (std::size_t i = 0; i < n; ++i) sign[i] = x[i] >= T(0) ? T(1) : T(-1);
    std::copy(sign, sign + n, z);
    apply_bt(z);
    std::size_t j = largest_at(z);
    for (int step = 2;; ++step) {
      std::fill(x, x + n, T(0));
      x[j] = T(1);
      const T next = apply_b(x);
      if (!std::isfinite(next)) return next;
      const bool grew = next > est;
      est = std::max(est, next);
      bool repeated = true;
      for (std::size_t i = 0; i < n; ++i) repeated = repeated && (x[i] >= T(0) ? T(1) : T(-1)) == sign[i];
      if (repeated || !grew) break;
      for (std::size_t i = 0; i < n; ++i) sign[i] = x[i] >= T(0) ? T(1) : T(-1);
      std::copy(sign, sign + n, z);
      apply_bt(z);
      const std::size_t last = j;
      j = largest_at(z);
      if (std::abs(z[last]) == std::abs(z[j]) || step >= 5) break;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const T size = T(1) + static_cast<T>(i) / static_cast<T>(n - 1);
      x[i] = i % 2 == 0 ? size : -size;
    }
    const T alternative = T(2) * apply_b(x) / (T(3) * static_cast<T>(n));
    return alternative > est ? alternative : est;
  }

  const T* lu_;
  const std::size_t* perm_;
  std::size_t n_;
  const T* f_;
  T* work_;
  const T* d_ = nullptr;
  const T* dinv_ = nullptr;
  width::Path path_;
  base::CancelCounter cancel_;

  void axpy(T* x, const T* row, T a, std::size_t count) const {
    if (path_ == width::Path::Avx512)
      subtract_multiple_avx512(x, row, a, count);
    else if (path_ == width::Path::Avx2)
      subtract_multiple_avx2(x, row, a, count);
    else
      subtract_multiple_baseline(x, row, a, count);
  }
};

// A lower bound this far below the limit settles the verdict: the first
// steps of the estimate fall short of the norm by a small factor at most,
// in all but contrived cases.
constexpr double kFirstStepMargin = 10.0;

// y ← F⁻¹·y through the packed factors (P·F = L·U) of f.
template <class T>
void factor_solve(const T* lu, const std::size_t* perm, std::size_t n, const T* v, T* y) {
  for (std::size_t i = 0; i < n; ++i) y[i] = v[perm[i]];
  triangular::forward_unit_lower(lu, n, y);
  triangular::backward_upper(lu, n, y);
}

// A lower bound of ρ from a vector the factored matrix nearly annihilates.
// For any x ≠ 0, δ = max_i |F·x|_i / (|F|·|x|)_i is a relative change of
// the entries that makes F singular (F − diag(F·x / (|F|·|x|))·|F|·diag(sign x)
// annihilates x), and no change smaller than 1 / ρ does: so ρ ≥ 1 / δ. The
// factors are those of a matrix a rounding or so from F, and where F itself
// is singular to working precision their inverse can read ρ several times
// low. The vector taken is y − (LU)⁻¹·fl(F·y) for y = (LU)⁻¹·b, F·y formed
// exactly and rounded once: the two solves, of right-hand sides a rounding
// apart, make the same rounding errors, which cancel in the difference and
// leave the direction F itself nearly annihilates, so that the bound reads
// what the estimate misses. Well-conditioned, the difference is a few
// roundings of y, far from annihilated, and the bound far below the limit.
template <class T>
double annihilated_bound(const T* lu, const std::size_t* perm, std::size_t n, const T* f) {
  std::vector<T> b(n), y(n), fy(n), x(n), zero(n, T(0));
  for (std::size_t i = 0; i < n; ++i) b[i] = pseudo_sign<T>(i, 0x51ED2701ull);
  factor_solve(lu, perm, n, b.data(), y.data());
  if (!all_finite(y.data(), n)) return 0.0;
  // fy = −fl(F·y), the residual against 0.
  backward_error(f, n, y.data(), zero.data(), fy.data());
  for (std::size_t i = 0; i < n; ++i) fy[i] = -fy[i];
  factor_solve(lu, perm, n, fy.data(), x.data());
  bool moved = false;
  for (std::size_t j = 0; j < n; ++j) {
    x[j] = y[j] - x[j];
    moved = moved || x[j] != T(0);
  }
  if (!moved || !all_finite(x.data(), n)) return 0.0;
  const double delta = backward_error(f, n, x.data(), zero.data(), fy.data());
  // The residual is right to a few units of its own last place and the sums
  // of magnitudes to n roundings: δ is taken that much larger.
  const double u = std::numeric_limits<double>::epsilon();
  const double high =
      delta * (1.0 + (static_cast<double>(n) + 16.0) * u) + 4.0 * std::numeric_limits<double>::denorm_min();
  return high > 0.0 && std::isfinite(high) ? 1.0 / high : 0.0;
}

}  // namespace

// Whether the factors lu (of f, n > 1) are those of a matrix singular to
// working precision. d (with dinv = 1/d and w = |f|·d, or null to form it)
// is the first scale of the columns, or null to take the reciprocals of their
// largest magnitudes.
template <class T>
bool singular_to_working_precision(const T* lu, const std::size_t* perm, std::size_t n, const T* f,
                                   const T* d, const T* dinv, const T* w, const T* forward) {
  Scratch<T, 64, 9> room(n);
  T* work = room.data();
  T* scales = work + 7 * n;
  T* inverse_scales = work + 8 * n;
  ConditionEstimate<T> quick(lu, perm, n, f, work);
  if (d != nullptr) {
    std::copy(d, d + n, scales);
    std::copy(dinv, dinv + n, inverse_scales);
  } else {
    quick.column_scales(scales, inverse_scales);
  }
  quick.use(scales, inverse_scales, w);
  const T limit = condition_limit<T>();
  // The bound is at most a few roundings low; twice it below the limit settles the verdict.
  if (n <= bounded_order<T> && quick.upper_bound(forward) * T(2) < limit) return false;
  const T first = quick.first_step();
  if (first * static_cast<T>(kFirstStepMargin) < limit) return false;
  T est;
  if constexpr (std::is_same_v<T, float>) {
    // Power steps grade the scales far beyond single precision's range.
    std::vector<double> lu64(lu, lu + detail::checked_size(n, n)), f64(f, f + lu64.size()),
        work64(detail::checked_size(n, 7));
    std::vector<double> d64(scales, scales + n), dinv64(inverse_scales, inverse_scales + n);
    est = static_cast<T>(ConditionEstimate<double>(lu64.data(), perm, n, f64.data(), work64.data())
                             .measure(d64.data(), dinv64.data(), static_cast<double>(limit)));
  } else {
    est = quick.measure(scales, inverse_scales, limit);
  }
  if (!(est < limit)) return true;
  // Read below the limit after the whole iteration: a vector the matrix
  // nearly annihilates bounds ρ from below.
  return !(annihilated_bound(lu, perm, n, f) < static_cast<double>(limit));
}

template bool singular_to_working_precision<double>(const double*, const std::size_t*, std::size_t, const double*, const double*, const double*, const double*, const double*);
template bool singular_to_working_precision<float>(const float*, const std::size_t*, std::size_t, const float*, const float*, const float*, const float*, const float*);

}  // namespace voveve_zida::linalg::decomp::lu
