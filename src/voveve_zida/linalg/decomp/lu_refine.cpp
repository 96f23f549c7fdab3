#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <immintrin.h>
#include <limits>
#include <type_traits>
#include <vector>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "base/memory.hpp"
#include "voveve_zida/linalg/decomp/internal/lu_parts.hpp"
#include "voveve_zida/linalg/decomp/internal/width.hpp"
#include "voveve_zida/linalg/internal/gemm_kernel.hpp"

namespace voveve_zida::linalg::decomp::lu {

// The single-precision backward error's rows, in double: the products of
// lane j mod 4 summed in lane j mod 4 of one vector (each lane as a sum of
// its own), the entries past the last group of four in lane 0.
[[gnu::always_inline]] inline double residual_rows_f32(const float* m, std::size_t n, const float* y, const float* c,
                                                      float* r, const int* up) {
  typedef double V __attribute__((vector_size(32)));
  typedef float F __attribute__((vector_size(16)));
  typedef float FU __attribute__((vector_size(16), aligned(sizeof(float)), may_alias));
  base::CancelCounter cancel;
  double worst = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(n + 1);
    const float* row = m + i * n;
    V sv = {}, dv = {};
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
      const V p = __builtin_convertvector(F(*reinterpret_cast<const FU*>(row + j)), V) *
                  __builtin_convertvector(F(*reinterpret_cast<const FU*>(y + j)), V);
      sv += p;
      dv += magnitudes(p);
    }
    double s[4] = {sv[0], sv[1], sv[2], sv[3]}, d[4] = {dv[0], dv[1], dv[2], dv[3]};
    for (; j < n; ++j) {
      const double p = static_cast<double>(row[j]) * static_cast<double>(y[j]);
      s[0] += p;
      d[0] += std::abs(p);
    }
    const double res = static_cast<double>(c[i]) - ((s[0] + s[1]) + (s[2] + s[3]));
    const double den = ((d[0] + d[1]) + (d[2] + d[3])) + std::abs(static_cast<double>(c[i]));
    r[i] = static_cast<float>(up == nullptr ? res : std::ldexp(res, up[i]));
    const double q = den > 0.0 ? std::abs(res) / den : (res == 0.0 ? 0.0 : std::numeric_limits<double>::infinity());
    worst = q > worst || std::isnan(q) ? q : worst;
  }
  return worst;
}

__attribute__((target("avx2"))) double residual_rows_f32_avx2(const float* m, std::size_t n, const float* y,
                                                               const float* c, float* r, const int* up) {
  return residual_rows_f32(m, n, y, c, r, up);
}

double backward_error(const float* m, std::size_t n, const float* y, const float* c, float* r, const int* up) {
  return width::active_path() == width::Path::Base ? residual_rows_f32(m, n, y, c, r, up)
                                                   : residual_rows_f32_avx2(m, n, y, c, r, up);
}

constexpr double kSplit = 134217729.0;  // 2^27 + 1

// One row's sums for the f64 residual over its first n / 4 · 4 entries, in
// lanes j mod 4: s + e is each lane's exact sum of row[j]·y[j] (up to the
// rounding of e), d its sum of magnitudes. The product's error comes from
// Dekker's split of the row's entry against y's halves (yh + yl), or from
// a fused multiply-add: both give it exactly, so both give these bits.
struct RowSums {
  double s[4], e[4], d[4];
};

inline RowSums row_sums(const double* row, const double* y, const double* yh, const double* yl, std::size_t n) {
  typedef double V __attribute__((vector_size(16)));
  typedef double VU __attribute__((vector_size(16), aligned(sizeof(double)), may_alias));
  const auto at = [](const double* p, std::size_t k) { return *reinterpret_cast<const VU*>(p + k); };
  V s[2] = {}, e[2] = {}, d[2] = {};
  for (std::size_t j = 0; j + 4 <= n; j += 4)
    for (std::size_t v = 0; v < 2; ++v) {
      const V a = at(row, j + 2 * v), b = at(y, j + 2 * v);
      const V p = a * b;
      const V t = kSplit * a;
      const V ah = t - (t - a), al = a - ah;
      const V bh = at(yh, j + 2 * v), bl = at(yl, j + 2 * v);
      const V q = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
      const V sum = s[v] + p;
      const V z = sum - s[v];
      e[v] += ((s[v] - (sum - z)) + (p - z)) + q;
      s[v] = sum;
      d[v] += p < 0 ? -p : p;
    }
  RowSums out;
  for (std::size_t l = 0; l < 4; ++l) out.s[l] = s[l / 2][l % 2], out.e[l] = e[l / 2][l % 2], out.d[l] = d[l / 2][l % 2];
  return out;
}

__attribute__((target("avx2,fma"))) inline RowSums row_sums_fma(const double* row, const double* y, std::size_t n) {
  __m256d s = _mm256_setzero_pd(), e = _mm256_setzero_pd(), d = _mm256_setzero_pd();
  const __m256d sign = _mm256_set1_pd(-0.0);
  for (std::size_t j = 0; j + 4 <= n; j += 4) {
    const __m256d a = _mm256_loadu_pd(row + j), b = _mm256_loadu_pd(y + j);
    const __m256d p = _mm256_mul_pd(a, b);
    const __m256d q = _mm256_fmsub_pd(a, b, p);
    const __m256d sum = _mm256_add_pd(s, p);
    const __m256d z = _mm256_sub_pd(sum, s);
    const __m256d t = _mm256_add_pd(_mm256_sub_pd(s, _mm256_sub_pd(sum, z)), _mm256_sub_pd(p, z));
    e = _mm256_add_pd(e, _mm256_add_pd(t, q));
    s = sum;
    d = _mm256_add_pd(d, _mm256_andnot_pd(sign, p));
  }
  RowSums out;
  _mm256_storeu_pd(out.s, s);
  _mm256_storeu_pd(out.e, e);
  _mm256_storeu_pd(out.d, d);
  return out;
}

// The rows of the f64 backward error: with Fused, the products' errors come
// from fused multiply-adds (row_sums_fma and, past the last group of four,
// one at a time), and yh, yl are not read; otherwise from Dekker's split
// against y's halves. The two give the same bits.
template <bool Fused>
[[gnu::always_inline]] inline double residual_rows(const double* m, std::size_t n, const double* y,
                                                   const double* yh, const double* yl, const double* c, double* r,
                                                   std::size_t first = 0, double worst = 0.0) {
  base::CancelCounter cancel;
  for (std::size_t i = first; i < n; ++i) {
    cancel.add(n + 1);
    const double* row = m + i * n;
    RowSums sums;
    if constexpr (Fused)
      sums = row_sums_fma(row, y, n);
    else
      sums = row_sums(row, y, yh, yl, n);
    std::size_t j = n / 4 * 4;
    double hi = 0.0, lo = 0.0, den = 0.0;
    const auto add = [&hi, &lo](double p, double q) {
      const double sum = hi + p;
      const double z = sum - hi;
      lo += ((hi - (sum - z)) + (p - z)) + q;
      hi = sum;
    };
    for (std::size_t l = 0; l < 4; ++l) add(sums.s[l], sums.e[l]), den += sums.d[l];
    for (; j < n; ++j) {
      const double a = row[j], p = a * y[j];
      if constexpr (Fused) {
        add(p, __builtin_fma(a, y[j], -p));
      } else {
        const double t = kSplit * a;
        const double ah = t - (t - a), al = a - ah;
        add(p, ((ah * yh[j] - p) + ah * yl[j] + al * yh[j]) + al * yl[j]);
      }
      den += std::abs(p);
    }
    // c − (hi + lo), the first difference exact.
    const double ci = c[i];
    const double diff = ci - hi;
    const double z = diff - ci;
    const double res = diff + (((ci - (diff - z)) + (-hi - z)) - lo);
    den += std::abs(ci);
    r[i] = res;
    const double q = den > 0.0 ? std::abs(res) / den : (res == 0.0 ? 0.0 : std::numeric_limits<double>::infinity());
    worst = q > worst || std::isnan(q) ? q : worst;
  }
  return worst;
}

// hi + lo ← hi + lo + p + q, four lanes at a time, as residual_rows's add.
__attribute__((target("avx2,fma"))) inline void add_compensated(__m256d& hi, __m256d& lo, __m256d p, __m256d q) {
  const __m256d sum = _mm256_add_pd(hi, p);
  const __m256d z = _mm256_sub_pd(sum, hi);
  lo = _mm256_add_pd(lo, _mm256_add_pd(_mm256_add_pd(_mm256_sub_pd(hi, _mm256_sub_pd(sum, z)), _mm256_sub_pd(p, z)), q));
  hi = sum;
}

// residual_rows<true>'s steps for rows four at a time, a row in each lane,
// so that the rows' chains of compensated additions run side by side; each
// lane takes exactly the steps of its row alone. The rows left over and the
// largest ratio are for the caller; returns how many rows were taken.
__attribute__((target("avx2,fma"))) inline std::size_t residual_quads(const double* m, std::size_t n, const double* y,
                                                                      const double* c, double* r, double& worst) {
  base::CancelCounter cancel;
  const __m256d sign = _mm256_set1_pd(-0.0);
  const std::size_t tail = n / 4 * 4;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    cancel.add(4 * n + 4);
    const double* row = m + i * n;
    alignas(32) RowSums sums[4];
    for (std::size_t k = 0; k < 4; ++k) sums[k] = row_sums_fma(row + k * n, y, n);
    __m256d hi = _mm256_setzero_pd(), lo = _mm256_setzero_pd(), den = _mm256_setzero_pd();
    for (std::size_t l = 0; l < 4; ++l) {
      add_compensated(hi, lo, _mm256_set_pd(sums[3].s[l], sums[2].s[l], sums[1].s[l], sums[0].s[l]),
          _mm256_set_pd(sums[3].e[l], sums[2].e[l], sums[1].e[l], sums[0].e[l]));
      den = _mm256_add_pd(den, _mm256_set_pd(sums[3].d[l], sums[2].d[l], sums[1].d[l], sums[0].d[l]));
    }
    for (std::size_t j = tail; j < n; ++j) {
      const __m256d a = _mm256_set_pd(row[3 * n + j], row[2 * n + j], row[n + j], row[j]);
      const __m256d b = _mm256_set1_pd(y[j]);
      const __m256d p = _mm256_mul_pd(a, b);
      add_compensated(hi, lo, p, _mm256_fmsub_pd(a, b, p));
      den = _mm256_add_pd(den, _mm256_andnot_pd(sign, p));
    }
    // c − (hi + lo), the first difference exact.
    const __m256d ci = _mm256_loadu_pd(c + i);
    const __m256d diff = _mm256_sub_pd(ci, hi);
    const __m256d z = _mm256_sub_pd(diff, ci);
    const __m256d minus_hi = _mm256_xor_pd(hi, sign);
    const __m256d res = _mm256_add_pd(
        diff, _mm256_sub_pd(_mm256_add_pd(_mm256_sub_pd(ci, _mm256_sub_pd(diff, z)), _mm256_sub_pd(minus_hi, z)), lo));
    den = _mm256_add_pd(den, _mm256_andnot_pd(sign, ci));
    _mm256_storeu_pd(r + i, res);
    const __m256d ratio = _mm256_div_pd(_mm256_andnot_pd(sign, res), den);
    const __m256d other = _mm256_blendv_pd(_mm256_set1_pd(std::numeric_limits<double>::infinity()),
                                           _mm256_setzero_pd(), _mm256_cmp_pd(res, _mm256_setzero_pd(), _CMP_EQ_OQ));
    alignas(32) double q[4];
    _mm256_store_pd(q, _mm256_blendv_pd(other, ratio, _mm256_cmp_pd(den, _mm256_setzero_pd(), _CMP_GT_OQ)));
    for (std::size_t k = 0; k < 4; ++k) worst = q[k] > worst || std::isnan(q[k]) ? q[k] : worst;
  }
  return i;
}

__attribute__((target("avx2,fma"))) double residual_rows_fma(const double* m, std::size_t n, const double* y,
                                                              const double* c, double* r) {
  double worst = 0.0;
  const std::size_t first = residual_quads(m, n, y, c, r, worst);
  return residual_rows<true>(m, n, y, nullptr, nullptr, c, r, first, worst);
}

double backward_error(const double* m, std::size_t n, const double* y, const double* c, double* r, const int*) {
  if (base::cpu::has_fma() && width::active_path() != width::Path::Base) return residual_rows_fma(m, n, y, c, r);
  // y split once into a high half and a low half, each of 26 bits or fewer.
  Scratch<double, 128, 2> room(n);
  double* yh = room.data();
  double* yl = yh + n;
  for (std::size_t j = 0; j < n; ++j) {
    const double t = kSplit * y[j];
    yh[j] = t - (t - y[j]);
    yl[j] = y[j] - yh[j];
  }
  return residual_rows<false>(m, n, y, yh, yl, c, r);
}

namespace {

// The backward error of y bounded from above from a residual in working
// precision, for an answer that is plainly good. Each addition and product
// rounds to nearest, so its error is at most u·|its result| (u = eps / 2),
// and a product below the normal range errs by half the smallest subnormal
// at most: the residual's error is at most u times the sum of the magnitudes
// of every product and of every partial sum formed on the way (summed as the
// row runs, in lanes of its own), plus n of those halves (running error
// analysis). The sums of magnitudes err themselves by a few units in n·u,
// and the denominator |M|·|y| + |c| is taken at its lowest; all of it is
// allowed for. Returns whether the bound is within limit on every row
// (false where it cannot be formed: an overflow, or a denominator that
// rounding may take to 0).
template <class T, int W>
[[gnu::always_inline]] inline bool bounded_within(const T* m, std::size_t n, const T* y, const T* c, double limit) {
  typedef T V __attribute__((vector_size(W * sizeof(T))));
  typedef T VU __attribute__((vector_size(W * sizeof(T)), aligned(sizeof(T)), may_alias));
  using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  typedef U VI __attribute__((vector_size(W * sizeof(T))));
  const VI sign_off = VI{} + (~U(0) >> 1);
  constexpr int NV = 4;
  constexpr double u = std::numeric_limits<double>::epsilon() / 2;
  constexpr double half_tiny = std::numeric_limits<double>::denorm_min() / 2;
  const double nd = static_cast<double>(n);
  // The relative error of the computed sums of magnitudes (at most 2n + 16
  // terms each), and the lowest the denominator can be.
  const double slack = 1.0 + (2.0 * nd + 20.0) * u * 2.0;
  const double low = 1.0 - (nd + 8.0) * u * 2.0;
  if (!(low > 0.5)) return false;
  // A row passes when (res + error)·(1 + 4u) ≤ limit·floor, that is when
  // res·(1 + u·slack) + (acc + den)·u·slack + n·half_tiny·slack, taken up
  // by 4u, is at most limit·(den·low − 2n·half_tiny).
  const double up = 1.0 + 4.0 * u;
  const double on_res = (1.0 + u * slack) * up;
  const double on_sums = u * slack * up;
  const double tiny_part = nd * half_tiny * slack * up + limit * 2.0 * nd * half_tiny;
  const double on_den = limit * low;
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(n + 1);
    const T* row = m + i * n;
    V s[NV] = {}, d[NV] = {}, run[NV] = {};
    std::size_t j = 0;
    for (; j + NV * W <= n; j += NV * W)
      for (int v = 0; v < NV; ++v) {
        const V p = *reinterpret_cast<const VU*>(row + j + v * W) * *reinterpret_cast<const VU*>(y + j + v * W);
        s[v] += p;
        d[v] += (V)((VI)p & sign_off);
        run[v] += (V)((VI)s[v] & sign_off);
      }
    s[0] += s[1];
    s[2] += s[3];
    run[0] += run[1] + (V)((VI)s[0] & sign_off);
    run[2] += run[3] + (V)((VI)s[2] & sign_off);
    s[0] += s[2];
    run[0] += run[2] + (V)((VI)s[0] & sign_off);
    d[0] += d[1];
    d[2] += d[3];
    d[0] += d[2];
    double sum = 0.0, den = 0.0, acc = 0.0;
    for (int l = 0; l < W; ++l) {
      sum += s[0][l];
      den += d[0][l];
      acc += run[0][l] + std::abs(sum);
    }
    for (; j < n; ++j) {
      const double p = row[j] * y[j];
      sum += p;
      den += std::abs(p);
      acc += std::abs(sum);
    }
    // The products' own errors are u·den at most (den holds their magnitudes).
    const double res = std::abs(c[i] - sum);
    const double high = res * on_res + (acc + den) * on_sums + tiny_part;
    // One row past the limit settles it (a NaN or an overflow as well): the
    // rest is left to the exact residual.
    if (!(high <= on_den * (den + std::abs(c[i])))) return false;
  }
  return true;
}

__attribute__((target("avx2"))) bool bounded_within_avx2(const double* m, std::size_t n, const double* y,
                                                         const double* c, double limit) {
  return bounded_within<double, 4>(m, n, y, c, limit);
}
bool bounded_within_base(const double* m, std::size_t n, const double* y, const double* c, double limit) {
  return bounded_within<double, 2>(m, n, y, c, limit);
}

// Whether y's backward error as a solution of M·y = c is at most limit by
// the working-precision bound alone. Single precision forms its residual in
// double, which costs no more than this, and is not asked.
bool plainly_within(const double* m, std::size_t n, const double* y, const double* c, double limit) {
  return width::active_path() == width::Path::Base ? bounded_within_base(m, n, y, c, limit)
                                                   : bounded_within_avx2(m, n, y, c, limit);
}
bool plainly_within(const float*, std::size_t, const float*, const float*, double) { return false; }

// An answer whose componentwise backward error is at most this many eps is
// returned as it is; a larger one is refined while its error falls by half
// or more (LAPACK's rule), ten steps at most, and the best answer is refused
// when its error is still above n eps (the backward error Gaussian
// elimination guarantees, in norm) and this bound.
constexpr double kAcceptedError = 8.0;
constexpr int kRefinementSteps = 10;

// The backward error of y allowing for the entries of y that lie near or
// below the smallest normal number, where no answer keeps its last digits:
// each row's denominator gains Σ_j |M_ij| · (smallest normal), the residual
// that rounding y to the subnormal range makes at most, over eps. Taken
// only for an answer the plain error refuses (so in long double, simply).
template <class T>
double error_above_underflow(const T* m, std::size_t n, const T* y, const T* c) {
  const long double floor = static_cast<long double>(std::numeric_limits<T>::min());
  base::CancelCounter cancel;
  double worst = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(n + 1);
    const T* row = m + i * n;
    long double res = c[i], den = std::abs(static_cast<long double>(c[i])), size = 0.0L;
    for (std::size_t j = 0; j < n; ++j) {
      const long double p = static_cast<long double>(row[j]) * y[j];
      res -= p;
      den += std::abs(p);
      size += std::abs(static_cast<long double>(row[j]));
    }
    den += size * floor;
    const double q = den > 0.0L ? static_cast<double>(std::abs(res) / den) : (res == 0.0L ? 0.0 : 1.0);
    worst = q > worst || std::isnan(q) ? q : worst;
  }
  return worst;
}

}  // namespace

template <Float T>
bool LuDecomposition<T>::refined(const T* m, const T* b, std::vector<T>& x, double* first, double accept) const {
  if (first != nullptr) *first = 0.0;
  if (m == nullptr || !finite_ || !all_finite(b, n_) || !all_finite(x.data(), n_)) return true;
  if (lifts_.empty()) return checked(m, b, x, first, nullptr, accept);
  // The backward error is the same for rows scaled by powers of two, and
  // lifted rows keep their products' digits; the residual is taken to the
  // factors in those units.
  std::vector<T> lifted(detail::checked_size(n_, n_)), c(n_);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n_; ++i) {
    cancel.add(n_ + 1);
    const int k = lifts_[i];
    for (std::size_t j = 0; j < n_; ++j) lifted[i * n_ + j] = times_pow2(m[i * n_ + j], k);
    c[i] = times_pow2(b[i], k);
  }
  return checked(lifted.data(), c.data(), x, first, lifts_.data(), accept);
}

template <Float T>
bool LuDecomposition<T>::checked(const T* m, const T* b, std::vector<T>& x, double* first, const int* lift,
                                 double accept) const {
  constexpr double eps = static_cast<double>(tensor::epsilon<T>);
  // Most answers are settled by a residual in working precision.
  if (plainly_within(m, n_, x.data(), b, accept * eps)) return true;
  Scratch<T, 64> room(n_);
  T* r = room.data();
  // A single-precision residual, formed in double, is rounded in the
  // factored rows' units (lifted by their scales), where it keeps its digits
  // however small the row's own units are; the refinement's solve is told so.
  const int* up = nullptr;
  std::vector<int> rise;
  if constexpr (std::is_same_v<T, float>) {
    if (!row_exp_.empty()) {
      rise.assign(row_exp_.begin(), row_exp_.end());
      if (lift != nullptr)
        for (std::size_t i = 0; i < n_; ++i) rise[i] -= lift[i];
      up = rise.data();
    }
  }
  const int* units = up == nullptr ? lift : row_exp_.data();
  double err = backward_error(m, n_, x.data(), b, r, up);
  // An error that is not a number (a solution near the end of the range) leaves the answer unchecked.
  if (!(err > accept * eps)) return true;
  if (first != nullptr) *first = err;
  std::vector<T> dx(n_);
  std::vector<T> best = x;
  double best_err = err;
  for (int step = 0; step < kRefinementSteps; ++step) {
    solve_vector(r, dx.data(), units);
    for (std::size_t j = 0; j < n_; ++j) x[j] += dx[j];
    const double next = backward_error(m, n_, x.data(), b, r, up);
    if (next < best_err) best = x, best_err = next;
    if (!(next > eps) || !(next <= err / 2)) break;
    err = next;
  }
  x.swap(best);
  const double limit = std::max(kAcceptedError, static_cast<double>(n_)) * eps;
  if (best_err <= limit) return true;
  // Entries of the answer in or near the subnormal range keep the plain
  // error from falling; the answer is refined further while the error that
  // allows for them halves, and judged by it.
  double floor_err = error_above_underflow(m, n_, x.data(), b);
  best = x;
  double best_floor = floor_err;
  for (int step = 0; step < kRefinementSteps && best_floor > limit; ++step) {
    backward_error(m, n_, x.data(), b, r, up);
    solve_vector(r, dx.data(), units);
    for (std::size_t j = 0; j < n_; ++j) x[j] += dx[j];
    const double next = error_above_underflow(m, n_, x.data(), b);
    if (next < best_floor) best = x, best_floor = next;
    if (!(next <= floor_err / 2)) break;
    floor_err = next;
  }
  x.swap(best);
  return best_floor <= limit;
}

template bool LuDecomposition<double>::checked(const double*, const double*, std::vector<double>&, double*, const int*, double) const;
template bool LuDecomposition<float>::checked(const float*, const float*, std::vector<float>&, double*, const int*, double) const;
template bool LuDecomposition<double>::refined(const double*, const double*, std::vector<double>&, double*, double) const;
template bool LuDecomposition<float>::refined(const float*, const float*, std::vector<float>&, double*, double) const;

}  // namespace voveve_zida::linalg::decomp::lu
