#pragma once
// The pieces of the LU factorisation shared by its parts: scratch room, the
// bit-level helpers on entries, the dot product every part sums alike, and
// the entry points of equilibration (lu_equilibrate.cpp), the panel
// factorisation (lu_panel.cpp), the condition estimate (lu_condition.cpp),
// the backward error (lu_refine.cpp) and the triangle search
// (lu_triangle.cpp). The driver, lu.cpp, joins them into the verdict.
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "voveve_zida/linalg/decomp/lu.hpp"
#include "voveve_zida/linalg/internal/construct.hpp"

namespace voveve_zida::linalg::decomp::lu {

// Room for `per_row` values of U for each of n rows: on the stack for up to
// `kRows` rows, past that on the heap, so small systems allocate nothing.
template <class U, std::size_t kRows, std::size_t per_row = 1>
class Scratch {
 public:
  explicit Scratch(std::size_t n) {
    if (n > kRows) {
      heap_.resize(detail::checked_size(n, per_row));
      data_ = heap_.data();
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  U* data() noexcept { return data_; }

 private:
  std::array<U, kRows * per_row> stack_;
  std::vector<U> heap_;
  U* data_ = stack_.data();
};

using error::CoreError;

// An entry is infinite or a NaN exactly when its exponent field is all
// ones, that is when the field's bits it lacks are none: that count less 1
// then wraps round to set the top bit. The test reads the bits so that it
// runs a vector at a time.
template <class T>
bool all_finite(const T* a, std::size_t count) {
  using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  typedef U V __attribute__((vector_size(16)));
  typedef U VU __attribute__((vector_size(16), aligned(sizeof(T)), may_alias));
  constexpr std::size_t W = 16 / sizeof(T);
  constexpr U field = std::bit_cast<U>(std::numeric_limits<T>::infinity());
  V lanes = {};
  std::size_t i = 0;
  for (; i + W <= count; i += W) lanes |= (~*reinterpret_cast<const VU*>(a + i) & field) - U(1);
  U nonfinite = 0;
  for (std::size_t l = 0; l < W; ++l) nonfinite |= lanes[l];
  for (; i < count; ++i) nonfinite |= (~std::bit_cast<U>(a[i]) & field) - U(1);
  return (nonfinite >> (sizeof(U) * 8 - 1)) == 0;
}

// x·2^k, rounded once (as ldexp); a normal power of two is built from its bits.
template <class T>
T times_pow2(T x, int k) {
  using L = std::numeric_limits<T>;
  if (k >= L::min_exponent - 1 && k <= L::max_exponent - 1) {
    using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    const U bits = static_cast<U>(k + L::max_exponent - 1) << (L::digits - 1);
    return x * std::bit_cast<T>(bits);
  }
  return std::ldexp(x, k);
}

// The binary exponent of a finite nonzero x (ilogb), read from its bits
// when it is a normal number.
template <class T>
int exponent_of(T x) {
  using L = std::numeric_limits<T>;
  using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  constexpr int mantissa_bits = L::digits - 1;
  constexpr U field_mask = (U(1) << (sizeof(T) * 8 - 1 - mantissa_bits)) - 1;
  const int field = static_cast<int>((std::bit_cast<U>(x) >> mantissa_bits) & field_mask);
  return field != 0 ? field - (L::max_exponent - 1) : std::ilogb(x);
}

// |x| lane by lane, the sign bit cleared. A −0 then reads as +0 and a NaN
// loses its sign, which none of the sums of magnitudes and maxima here tells
// apart (they start at +0, and a NaN marks the line as not finite).
template <class V>
[[gnu::always_inline]] inline V magnitudes(V x) {
  using T = std::remove_cvref_t<decltype(x[0])>;
  using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  typedef U VI __attribute__((vector_size(sizeof(V))));
  return (V)((VI)x & (VI{} + (~U(0) >> 1)));
}

// Whether every entry is 0 or of magnitude at least the smallest normal
// number (infinities and NaNs count as such), a vector at a time.
template <class T>
bool all_normal_or_zero(const T* a, std::size_t count) {
  typedef T V __attribute__((vector_size(16)));
  typedef T VU __attribute__((vector_size(16), aligned(sizeof(T)), may_alias));
  constexpr std::size_t W = 16 / sizeof(T);
  // The smallest nonzero magnitude, lane by lane (0 read as infinite).
  const V none = V{} + std::numeric_limits<T>::infinity();
  V lowest = none;
  std::size_t i = 0;
  for (; i + W <= count; i += W) {
    V m = magnitudes(V(*reinterpret_cast<const VU*>(a + i)));
    m = m > T(0) ? m : none;
    lowest = m < lowest ? m : lowest;
  }
  bool any = false;
  for (std::size_t l = 0; l < W; ++l) any = any || lowest[l] < std::numeric_limits<T>::min();
  for (; i < count; ++i) any = any || (std::abs(a[i]) < std::numeric_limits<T>::min() && a[i] != T(0));
  return !any;
}

// Σ a[j]·b[j], or Σ |a[j]|·b[j], in four 16-byte vectors of independent
// sums (so that the additions overlap): four vectors of lanes at a time,
// then the remaining whole vectors in turn, summed in one fixed order, so
// that every instruction set gives these bits.
template <class T, bool Abs>
[[gnu::always_inline]] inline T dot(const T* a, const T* b, std::size_t count) {
  typedef T V __attribute__((vector_size(16)));
  typedef T VU __attribute__((vector_size(16), aligned(sizeof(T)), may_alias));
  constexpr std::size_t W = 16 / sizeof(T);
  constexpr std::size_t NV = 4;
  V s[NV] = {};
  std::size_t j = 0;
  const auto load = [&](std::size_t at) {
    V x = *reinterpret_cast<const VU*>(a + at);
    if constexpr (Abs) x = magnitudes(x);
    return x * *reinterpret_cast<const VU*>(b + at);
  };
  for (; j + NV * W <= count; j += NV * W)
    for (std::size_t v = 0; v < NV; ++v) s[v] += load(j + v * W);
  for (std::size_t v = 0; j + W <= count; j += W, ++v) s[v] += load(j);
  s[0] += s[1];
  s[2] += s[3];
  s[0] += s[2];
  T sum = T(0);
  for (std::size_t l = 0; l < W; ++l) sum += s[0][l];
  for (; j < count; ++j) sum += (Abs ? std::abs(a[j]) : a[j]) * b[j];
  return sum;
}

// The largest of |line[j]|·scale[j] over the count finite entries of line,
// a vector of lanes at a time.
template <class T>
T scaled_line_maximum(const T* line, const T* scale, std::size_t count) {
  typedef T V __attribute__((vector_size(16)));
  typedef T VU __attribute__((vector_size(16), aligned(sizeof(T)), may_alias));
  constexpr std::size_t W = 16 / sizeof(T);
  constexpr int NV = 2;
  V m[NV] = {};
  std::size_t j = 0;
  for (; j + NV * W <= count; j += NV * W)
    for (int v = 0; v < NV; ++v) {
      const V x = magnitudes(V(*reinterpret_cast<const VU*>(line + j + v * W))) *
                  *reinterpret_cast<const VU*>(scale + j + v * W);
      m[v] = x > m[v] ? x : m[v];
    }
  T top = T(0);
  for (int v = 0; v < NV; ++v)
    for (std::size_t l = 0; l < W; ++l) top = m[v][l] > top ? m[v][l] : top;
  for (; j < count; ++j) {
    const T x = std::abs(line[j]) * scale[j];
    top = x > top ? x : top;
  }
  return top;
}

// The orders eliminated whole, a column at a time, rather than by panels.
constexpr std::size_t kSmall = 48;

// The orders up to which the upper bound of the estimate is tried first: on
// well-conditioned random matrices it stays below the limit up to about these.
template <class T>
constexpr std::size_t bounded_order = std::is_same_v<T, float> ? 12 : 32;
static_assert(bounded_order<double> <= kSmall, "the bounded orders are eliminated whole");

// Equilibrates the n×n row-major matrix a in place; returns whether its
// entries are all finite. An infinity or a NaN sets no scale: it spreads
// into the results. Fills row and col with the exponents each row and
// column was multiplied by (2^row[i]·a_ij·2^col[j]); each stays empty when
// that side is not scaled. The rows' scales are read as exponents,
// e(a_ij) + col[j], so that the column-scaled matrix never needs to exist
// before the single rounding. Leaves in sums the rows' sums of magnitudes
// (what the condition estimate starts from) and sets sums_valid when the
// matrix is left as given and all its entries are finite. big, scale, sums,
// e and c are room for n values each. tops (n values) receives each row's
// largest magnitude as given, meaningful when the entries are all finite.
// below_normal, when given, receives whether a nonzero scaled entry lies
// below the normal range (where the scaling may have rounded it).
template <class T>
bool equilibrate(T* a, std::size_t n, std::vector<int>& row, std::vector<int>& col, T* big, T* scale, T* sums,
                 bool& sums_valid, int* e, int* c, T* tops, bool* below_normal = nullptr);

// out_ij = in_ij·2^(a_i + b_j) for the n×n row-major in, each rounded once
// as times_pow2 rounds it (a or b empty for 0s); out may be in. With check
// (in and out apart), returns whether every entry is exact, none rounded
// below the normal range (true otherwise).
template <class T>
bool scale_pow2(const T* in, T* out, std::size_t n, const std::vector<int>& a, const std::vector<int>& b, bool check);

// P·A = L·U for the n×n row-major a, factored in place by partial pivoting
// (see lu_panel.cpp); SingularMatrix at a pivot of exactly 0. carried, when
// given (n values, in the rows' order as given, n at most kSmall), ends as
// M(L)⁻¹·P·carried, M(L) the comparison matrix of L.
template <class T>
void factor_columns(T* a, std::size_t n, std::size_t* perm, T& sign, T* carried = nullptr);

// Whether the factors lu (of f, n > 1) are those of a matrix singular to
// working precision. d (with dinv = 1/d and w = |f|·d, or null to form it)
// is the first scale of the columns, or null to take the reciprocals of their
// largest magnitudes.
template <class T>
bool singular_to_working_precision(const T* lu, const std::size_t* perm, std::size_t n, const T* f,
                                   const T* d, const T* dinv, const T* w, const T* forward);

// Whether the rows and columns of the n×n matrix a can be permuted into a
// lower triangle with no 0 on its diagonal; if so, rows[k] and cols[k] are
// the row and column of a that land in place k. A row with one nonzero
// among the columns not yet placed is the triangle's next row, that nonzero
// its diagonal entry; placing the column takes one from the count of every
// row with a nonzero in it. Each row and column is read at most once; a
// matrix with more nonzeros than a triangle holds is turned away while they
// are counted.
template <class T>
bool triangle_order(const T* a, std::size_t n, std::vector<std::size_t>& rows, std::vector<std::size_t>& cols);

// The sign of the permutation p of 0 … n − 1.
template <class T>
T permutation_sign(const std::size_t* p, std::size_t n);

// y ← B⁻¹·y for the n×n lower triangle B (row-major, nonzero diagonal).
template <class T>
void forward_lower(const T* b, std::size_t n, T* y);

// out ← B⁻¹ for the n×n lower triangle B.
template <class T>
void lower_inverse(const T* b, std::size_t n, T* out);

// The componentwise backward error of y as a solution of M·y = c (n×n,
// row-major): max_i |c − M·y|_i / (|M|·|y| + |c|)_i, with 0/0 read as 0.
// The residual, left in r (rounded to T), is formed in double precision for
// single-precision data (each product exact there) and with exact products
// and compensated sums for double (Dekker's split and Knuth's two-sum, in
// four fixed lanes), so that it is right to a few units of its own last
// place and the error can be told apart from eps.
// up, when given (single precision only), lifts each row's residual by
// 2^up[i] before it is rounded to T.
double backward_error(const float* m, std::size_t n, const float* y, const float* c, float* r,
                      const int* up = nullptr);
double backward_error(const double* m, std::size_t n, const double* y, const double* c, double* r,
                      const int* up = nullptr);

// Which of the columns cols of the n×n x answer M·x_j = d_j·e_j within
// limit in componentwise backward error, max_i |d_j·e_j − M·x_j|_i /
// (|M|·|x_j| + d_j·e_j + Σ_k |M_ik|·min)_i (solve's final test, whose last
// term allows for answers near or below the smallest normal number), shown
// by a rigorous bound: the residual from P = M·X on the product kernel,
// each of whose entries errs by at most γ_n = n·u / (1 − n·u) times the
// matching entry S of |M|·|X| (plus n halves of the smallest subnormal where
// a product can fall below the normal range), against lower bounds of S:
// a few of its terms for most entries, the whole sum for the few others
// (|M|·|X| on the product kernel for columns with many), and for the few
// those leave, the residual itself as an exact dot product. ok[j] is set
// for the columns it shows within limit; the others are left as they were,
// for the exact check. d (n exponents, or null for all 0) gives
// d_j = 2^d[j]. Columns are left unset when the room for the products
// cannot be had. give_up (for factors that another factorisation may
// replace): returns false, ok untouched, as soon as more than give_up of the
// columns are left open.
template <class T>
bool columns_within(const T* m, std::size_t n, const T* x, const int* d, double limit,
                    const std::vector<std::size_t>& cols, std::vector<unsigned char>& ok,
                    std::size_t give_up = static_cast<std::size_t>(-1));

// The same for columns at hand side by side: xc is n×c, its column t the
// answer for column cols[t].
template <class T>
void columns_within_gathered(const T* m, std::size_t n, const T* xc, const int* d, double limit,
                             const std::vector<std::size_t>& cols, std::vector<unsigned char>& ok);

}  // namespace voveve_zida::linalg::decomp::lu

namespace voveve_zida::linalg::decomp::lu {

// The factors of R·A·C on the diagonal of A's maximum-product matching, for
// the n×n row-major a: the matching (the row for each column that makes the
// product of the diagonal's magnitudes largest, zeros never matched) puts
// each column's matched row in its place; R = 2^row_exp and C = 2^col_exp,
// rounded from the matching's dual variables, take every matched entry into
// [1, 2) and leave every other at 4 or below; the elimination keeps each
// diagonal pivot unless it is below a tenth of the largest magnitude below
// it in its column. lu receives the packed unit-lower L and U of R·A·C in
// the row order perm (perm[k] = the row of A in place k: the matching's
// order with the pivoting's exchanges), sign that order's sign. No scaled
// entry overflows; every scale is an exact power of two, which times_pow2
// applies beyond the normal exponents too. False, with the outputs
// meaningless, when a has an infinity or a NaN, when no matching avoids its
// zeros (it is structurally singular), when a pivot is exactly 0, or when
// the factors leave the floating-point range. The matching's search is
// cubic at worst (each search meeting every matched row, as on a Hilbert
// matrix); on Gaussian and scaled band matrices it costs about as much as
// the elimination or less.
template <Float T>
bool matched_factor(const T* a, std::size_t n, std::vector<T>& lu, std::vector<std::size_t>& perm,
                    std::vector<int>& row_exp, std::vector<int>& col_exp, T& sign);

}  // namespace voveve_zida::linalg::decomp::lu
