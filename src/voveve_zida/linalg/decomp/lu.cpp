#include "voveve_zida/linalg/decomp/lu.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <immintrin.h>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "voveve_zida/linalg/decomp/internal/triangular.hpp"
#include "voveve_zida/linalg/decomp/internal/width.hpp"
#include "voveve_zida/linalg/internal/construct.hpp"
#include "voveve_zida/linalg/internal/gemm_kernel.hpp"

namespace voveve_zida::linalg::decomp::lu {
namespace {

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

// Scales are powers of two, read from the finite entries. Each column's
// scale takes its largest magnitude into [1, 2); each row's scale then does
// the same for that row of the column-scaled matrix, so that a column in
// small units cannot make an entry that is noise in its own units a row's
// largest; both are applied in one rounding. Columns are scaled when their
// scales are spread (the smallest below 0.1 of the largest), which partial
// pivoting does not see (a column scaled by a power of two leaves the pivot
// order and the multipliers as they are, bit for bit), and rows when theirs
// are spread alike in the column-scaled matrix, where partial pivoting would
// otherwise choose pivots by the rows' units. When nothing is spread but the
// largest entry lies near an end of the range, all rows take the largest's
// one scale. A matrix that needs none of this is factored as given, bit for
// bit. Powers of two keep the scaled entries exact (short of the subnormal
// range), so solutions, inverses and determinants are mapped back exactly.
//
// The verdict "singular" does not come from the pivots' sizes, which a
// scaling of rows and columns moves, but from the componentwise condition
// of the system, ρ = ρ(|A⁻¹|·|A|), a number no scaling or permutation of
// rows and columns changes: the smallest relative change of the entries,
// each in its own units, that makes the matrix singular lies between 1 / ρ
// and (3 + 2√2)·n / ρ. The matrix is singular to working precision when the
// estimate of ρ·eps reaches 0.4, or when a pivot is exactly 0 (singular at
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

// Rows (or columns) are taken as spread when their largest magnitudes lie
// this many powers of two apart or more.
constexpr int kSpread = 4;

// Rows are scaled alike when their largest entry lies outside
// [small, 1 / small], with small = (smallest normal) / eps.
template <class T>
constexpr T range_small = std::numeric_limits<T>::min() / tensor::epsilon<T>;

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

constexpr int kNoExponent = std::numeric_limits<int>::min();

// The scales that take n lines of these exponents to a largest magnitude in
// [1, 2); a line of zeros keeps 1.
std::vector<int> scales_to_one(const int* e, std::size_t n) {
  std::vector<int> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = e[i] == kNoExponent ? 0 : -e[i];
  return out;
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

// The largest magnitude of the count entries of line, a vector of lanes at
// a time; big[j] rises to |line[j]| on the way, sum receives the sum of the
// magnitudes (in one fixed order), and finite turns false at an infinity or
// a NaN (the maxima and the sum then mean nothing).
template <class T>
T line_maxima(const T* line, std::size_t count, T* big, T& sum, bool& finite) {
  typedef T V __attribute__((vector_size(16)));
  typedef T VU __attribute__((vector_size(16), aligned(sizeof(T)), may_alias));
  constexpr std::size_t W = 16 / sizeof(T);
  constexpr int NV = 2;
  V m[NV] = {};
  V s[NV] = {};
  V nonfinite = {};  // x − x is 0 for a finite x and NaN otherwise
  std::size_t j = 0;
  for (; j + NV * W <= count; j += NV * W)
    for (int v = 0; v < NV; ++v) {
      const V x = magnitudes(V(*reinterpret_cast<const VU*>(line + j + v * W)));
      nonfinite += x - x;
      m[v] = x > m[v] ? x : m[v];
      s[v] += x;
      VU* b = reinterpret_cast<VU*>(big + j + v * W);
      const V old = *b;
      *b = x > old ? x : old;
    }
  T top = T(0);
  T rest = T(0);
  T total = T(0);
  for (int v = 0; v < NV; ++v)
    for (std::size_t l = 0; l < W; ++l) top = m[v][l] > top ? m[v][l] : top, total += s[v][l];
  for (std::size_t l = 0; l < W; ++l) rest += nonfinite[l];
  for (; j < count; ++j) {
    const T x = std::abs(line[j]);
    rest += x - x;
    top = x > top ? x : top;
    total += x;
    big[j] = x > big[j] ? x : big[j];
  }
  finite = finite && rest == T(0);
  sum = total;
  return top;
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

// Equilibrates the n×n row-major matrix a in place; returns whether its
// entries are all finite. An infinity or a NaN sets no scale: it spreads
// into the results. Fills row and col with the exponents each row and
// column was multiplied by (2^row[i]·a_ij·2^col[j]); each stays empty when
// that side is not scaled. The rows' scales are read as exponents,
// e(a_ij) + col[j], so that the column-scaled matrix never needs to exist
// before the single rounding. Leaves in sums the rows' sums of magnitudes
// (what the condition estimate starts from) and sets sums_valid when the
// matrix is left as given and all its entries are finite. big, scale, sums,
// e and c are room for n values each.
template <class T>
bool equilibrate(T* a, std::size_t n, std::vector<int>& row, std::vector<int>& col, T* big, T* scale, T* sums,
                 bool& sums_valid, int* e, int* c) {
  using L = std::numeric_limits<T>;
  sums_valid = false;
  base::CancelCounter cancel;
  std::fill(big, big + n, T(0));
  T largest = T(0);
  bool finite = true;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(n + 1);
    const T m = line_maxima(a + i * n, n, big, sums[i], finite);
    e[i] = m > T(0) ? exponent_of(m) : kNoExponent;
    largest = std::max(largest, m);
  }
  if (!finite) {
    std::fill(big, big + n, T(0));
    largest = T(0);
    for (std::size_t i = 0; i < n; ++i) {
      cancel.add(n + 1);
      T m = T(0);
      for (std::size_t j = 0; j < n; ++j) {
        const T v = std::abs(a[i * n + j]);
        if (!(v <= L::max())) continue;
        m = std::max(m, v);
        big[j] = std::max(big[j], v);
      }
      e[i] = m > T(0) ? exponent_of(m) : kNoExponent;
      largest = std::max(largest, m);
    }
  }
  if (largest == T(0)) return finite;
  // The columns' scales, and the range of their exponents.
  int cmin = std::numeric_limits<int>::max(), cmax = std::numeric_limits<int>::min();
  for (std::size_t j = 0; j < n; ++j) {
    c[j] = big[j] > T(0) ? -exponent_of(big[j]) : 0;
    if (big[j] > T(0)) cmin = std::min(cmin, c[j]), cmax = std::max(cmax, c[j]);
  }
  const bool columns_spread = cmax - cmin >= kSpread;
  // A row's largest exponent in the column-scaled matrix lies within
  // [e_i + cmin, e_i + cmax] for its largest exponent e_i as given, so the
  // rows there need reading only when those ranges allow a spread.
  int rmin = std::numeric_limits<int>::max(), rmax = std::numeric_limits<int>::min();
  for (std::size_t i = 0; i < n; ++i)
    if (e[i] != kNoExponent) rmin = std::min(rmin, e[i]), rmax = std::max(rmax, e[i]);
  bool rows_spread = false;
  if (finite && rmax - rmin >= kSpread && rmax - rmin > cmax - cmin) {
    // The rows lie further apart than the columns: each row is taken to its
    // own largest magnitude first, then each column of that matrix, so that
    // the wider spread cannot make noise in one line the largest of another.
    row = scales_to_one(e, n);
    // Each column's largest magnitude in the row-scaled matrix: a product by
    // a normal power of two is exact while it stays normal, so the maxima
    // are read from the products, a row at a time; columns whose largest
    // product is not normal are read entry by entry.
    std::fill(big, big + n, T(0));
    bool products = true;
    for (std::size_t i = 0; i < n && products; ++i) {
      cancel.add(n + 1);
      const T* line = a + i * n;
      const T r = times_pow2(T(1), row[i]);
      products = r != T(0) && std::isfinite(r);
      for (std::size_t j = 0; j < n; ++j) {
        const T x = std::abs(line[j]) * r;
        big[j] = x > big[j] ? x : big[j];
      }
    }
    for (std::size_t j = 0; j < n; ++j) {
      if (products && big[j] >= L::min() && big[j] <= L::max()) {
        c[j] = -exponent_of(big[j]);
        continue;
      }
      int top = kNoExponent;
      for (std::size_t i = 0; i < n; ++i)
        if (a[i * n + j] != T(0)) top = std::max(top, exponent_of(a[i * n + j]) + row[i]);
      c[j] = top == kNoExponent ? 0 : -top;
    }
    col.assign(c, c + n);
  } else if ((rmax - rmin) + (cmax - cmin) >= kSpread) {
    // Each row's largest magnitude in the column-scaled matrix, as an
    // exponent: a product by a power of two is exact while it stays normal,
    // so a normal largest product is read from its bits; other rows are read
    // entry by entry.
    bool representable = finite;
    for (std::size_t j = 0; j < n; ++j) {
      scale[j] = times_pow2(T(1), c[j]);
      representable = representable && scale[j] != T(0) && std::isfinite(scale[j]);
    }
    for (std::size_t i = 0; i < n; ++i) {
      cancel.add(n + 1);
      const T* line = a + i * n;
      const T top = representable ? scaled_line_maximum(line, scale, n) : T(0);
      if (top >= L::min()) {
        e[i] = exponent_of(top);
        continue;
      }
      e[i] = kNoExponent;
      for (std::size_t j = 0; j < n; ++j)
        if (line[j] != T(0) && std::isfinite(line[j])) e[i] = std::max(e[i], exponent_of(line[j]) + c[j]);
    }
    int lo = std::numeric_limits<int>::max(), hi = std::numeric_limits<int>::min();
    for (std::size_t i = 0; i < n; ++i)
      if (e[i] != kNoExponent) lo = std::min(lo, e[i]), hi = std::max(hi, e[i]);
    rows_spread = hi - lo >= kSpread;
  }
  if (!row.empty()) {
    // Rows then columns, set above.
  } else if (rows_spread) {
    row = scales_to_one(e, n);
    col.assign(c, c + n);
  } else if (columns_spread) {
    col.assign(c, c + n);
  } else if (largest < range_small<T> || largest > T(1) / range_small<T>) {
    // Rows alike, near an end of the range: one power of two for all keeps
    // the factors those of the matrix at 1, scaled, bit for bit.
    row.assign(n, -exponent_of(largest));
  }
  if (row.empty() && col.empty()) {
    sums_valid = finite;
    return finite;
  }
  // A row whose every exponent stays normal takes its powers of two from
  // their bits with no test per entry (times_pow2's own first branch); big
  // receives the scaled matrix's column maxima on the way, from the products
  // as they are made.
  using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  typedef T V __attribute__((vector_size(16)));
  typedef T VU __attribute__((vector_size(16), aligned(sizeof(T)), may_alias));
  typedef U VI __attribute__((vector_size(16)));
  typedef U VIU __attribute__((vector_size(16), aligned(sizeof(U)), may_alias));
  constexpr std::size_t W = 16 / sizeof(T);
  constexpr int lowest = L::min_exponent - 1, highest = L::max_exponent - 1;
  constexpr int shift = L::digits - 1;
  int clo = 0, chi = 0;
  if (!col.empty()) clo = *std::min_element(col.begin(), col.end()), chi = *std::max_element(col.begin(), col.end());
  Scratch<U, 64> column_room(col.empty() ? 0 : n);
  U* column_bits = column_room.data();
  for (std::size_t j = 0; j < col.size(); ++j) column_bits[j] = static_cast<U>(col[j]) << shift;
  std::fill(big, big + n, T(0));
  const auto keep = [big](std::size_t j, T x) {
    const T m = std::abs(x);
    big[j] = m > big[j] ? m : big[j];
  };
  VI magnitude;
  for (std::size_t l = 0; l < W; ++l) magnitude[l] = ~(U(1) << (sizeof(U) * 8 - 1));
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(n + 1);
    const int r = row.empty() ? 0 : row[i];
    T* line = a + i * n;
    if (r + clo >= lowest && r + chi <= highest) {
      const int bias = r + highest;
      std::size_t j = 0;
      if (col.empty()) {
        const T f = std::bit_cast<T>(static_cast<U>(bias) << shift);
        V fv;
        for (std::size_t l = 0; l < W; ++l) fv[l] = f;
        for (; j + W <= n; j += W) {
          VU* at = reinterpret_cast<VU*>(line + j);
          const V x = *at * fv;
          *at = x;
          const V m = (V)((VI)x & magnitude);
          VU* b = reinterpret_cast<VU*>(big + j);
          const V old = *b;
          *b = m > old ? m : old;
        }
        for (; j < n; ++j) keep(j, line[j] = line[j] * f);
      } else {
        const int* cj = col.data();
        // (bias + c_j)·2^shift is c_j's bits (taken once) plus bias·2^shift, modulo 2^(bits of U).
        VI lift;
        for (std::size_t l = 0; l < W; ++l) lift[l] = static_cast<U>(bias) << shift;
        for (; j + W <= n; j += W) {
          const VI bits = *reinterpret_cast<const VIU*>(column_bits + j) + lift;
          VU* at = reinterpret_cast<VU*>(line + j);
          const V x = *at * (V)bits;
          *at = x;
          const V m = (V)((VI)x & magnitude);
          VU* b = reinterpret_cast<VU*>(big + j);
          const V old = *b;
          *b = m > old ? m : old;
        }
        for (; j < n; ++j) keep(j, line[j] = line[j] * std::bit_cast<T>(static_cast<U>(bias + cj[j]) << shift));
      }
    } else if (col.empty()) {
      for (std::size_t j = 0; j < n; ++j) keep(j, line[j] = times_pow2(line[j], r));
    } else {
      for (std::size_t j = 0; j < n; ++j) keep(j, line[j] = times_pow2(line[j], r + col[j]));
    }
  }
  return finite;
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

// The orders up to which the upper bound of the estimate is tried first: on
// well-conditioned random matrices it stays below the limit up to about these.
template <class T>
constexpr std::size_t bounded_order = std::is_same_v<T, float> ? 12 : 32;
static_assert(bounded_order<double> <= kSmall, "the bounded orders are eliminated whole");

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
  return !(est < limit);
}

// Whether the rows and columns of the n×n matrix a can be permuted into a
// lower triangle with no 0 on its diagonal; if so, rows[k] and cols[k] are
// the row and column of a that land in place k. A row with one nonzero
// among the columns not yet placed is the triangle's next row, that nonzero
// its diagonal entry; placing the column takes one from the count of every
// row with a nonzero in it. Each row and column is read at most once; a
// matrix with more nonzeros than a triangle holds is turned away while they
// are counted.
template <class T>
bool triangle_order(const T* a, std::size_t n, std::vector<std::size_t>& rows, std::vector<std::size_t>& cols) {
  // A triangle has a row with one nonzero; a dense matrix shows two in each
  // row within its first few entries.
  bool single = false;
  for (std::size_t i = 0; i < n && !single; ++i) {
    const T* line = a + i * n;
    std::size_t c = 0;
    for (std::size_t j = 0; j < n && c < 2; ++j) c += line[j] != T(0) ? 1 : 0;
    single = c == 1;
  }
  if (!single) return false;
  rows.resize(n);
  cols.resize(n);
  base::CancelCounter cancel;
  const std::size_t most = n / 2 * (n + 1) + (n % 2) * ((n + 1) / 2);  // n·(n + 1) / 2
  std::vector<std::size_t> count(n), ready;
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(n + 1);
    const T* line = a + i * n;
    std::size_t c = 0;
    for (std::size_t j = 0; j < n; ++j) c += line[j] != T(0) ? 1 : 0;
    count[i] = c;
    total += c;
    if (total > most) return false;
    if (c == 1) ready.push_back(i);
  }
  if (ready.empty()) return false;
  std::vector<unsigned char> row_placed(n, 0), col_placed(n, 0);
  std::size_t k = 0;
  while (!ready.empty()) {
    const std::size_t i = ready.back();
    ready.pop_back();
    // Its one column went to another row: a row of zeros is left.
    if (count[i] != 1) return false;
    cancel.add(2 * n + 1);
    std::size_t j = 0;
    while (col_placed[j] || a[i * n + j] == T(0)) ++j;
    rows[k] = i;
    cols[k] = j;
    ++k;
    row_placed[i] = 1;
    col_placed[j] = 1;
    count[i] = 0;
    for (std::size_t r = 0; r < n; ++r)
      if (!row_placed[r] && a[r * n + j] != T(0) && --count[r] == 1) ready.push_back(r);
  }
  return k == n;
}

// The sign of the permutation p of 0 … n − 1: −1 for an odd number of
// cycles of even length.
template <class T>
T permutation_sign(const std::size_t* p, std::size_t n) {
  std::vector<unsigned char> seen(n, 0);
  T sign = T(1);
  for (std::size_t i = 0; i < n; ++i) {
    if (seen[i]) continue;
    std::size_t length = 0;
    for (std::size_t j = i; !seen[j]; j = p[j]) seen[j] = 1, ++length;
    if (length % 2 == 0) sign = -sign;
  }
  return sign;
}

// y ← B⁻¹·y for the n×n lower triangle B (row-major, nonzero diagonal).
template <class T>
void forward_lower(const T* b, std::size_t n, T* y) {
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(i + 1);
    y[i] = (y[i] - dot<T, false>(b + i * n, y, i)) / b[i * n + i];
  }
}

// out ← B⁻¹ for the n×n lower triangle B: column j is forward_lower's
// answer for e_j, whose entries above j are 0.
template <class T>
void lower_inverse(const T* b, std::size_t n, T* out) {
  std::fill(out, out + n * n, T(0));
  std::vector<T> z(n);
  base::CancelCounter cancel;
  for (std::size_t j = 0; j < n; ++j) {
    cancel.add((n - j) * (n - j) / 2 + 1);
    for (std::size_t i = j; i < n; ++i)
      z[i] = ((i == j ? T(1) : T(0)) - dot<T, false>(b + i * n + j, z.data() + j, i - j)) / b[i * n + i];
    for (std::size_t i = j; i < n; ++i) out[i * n + j] = z[i];
  }
}

// The componentwise backward error of y as a solution of M·y = c (n×n,
// row-major): max_i |c − M·y|_i / (|M|·|y| + |c|)_i, with 0/0 read as 0.
// The residual, left in r (rounded to T), is formed in double precision for
// single-precision data (each product exact there) and with exact products
// and compensated sums for double (Dekker's split and Knuth's two-sum, in
// four fixed lanes), so that it is right to a few units of its own last
// place and the error can be told apart from eps.
inline double backward_error(const float* m, std::size_t n, const float* y, const float* c, float* r) {
  base::CancelCounter cancel;
  double worst = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(n + 1);
    const float* row = m + i * n;
    double s[4] = {0.0, 0.0, 0.0, 0.0}, d[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4)
      for (std::size_t l = 0; l < 4; ++l) {
        const double p = static_cast<double>(row[j + l]) * static_cast<double>(y[j + l]);
        s[l] += p;
        d[l] += std::abs(p);
      }
    for (; j < n; ++j) {
      const double p = static_cast<double>(row[j]) * static_cast<double>(y[j]);
      s[0] += p;
      d[0] += std::abs(p);
    }
    const double res = static_cast<double>(c[i]) - ((s[0] + s[1]) + (s[2] + s[3]));
    const double den = ((d[0] + d[1]) + (d[2] + d[3])) + std::abs(static_cast<double>(c[i]));
    r[i] = static_cast<float>(res);
    const double q = den > 0.0 ? std::abs(res) / den : (res == 0.0 ? 0.0 : std::numeric_limits<double>::infinity());
    worst = q > worst || std::isnan(q) ? q : worst;
  }
  return worst;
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

inline double backward_error(const double* m, std::size_t n, const double* y, const double* c, double* r) {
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

// An answer whose componentwise backward error is at most this many eps is
// returned as it is; a larger one is refined while its error falls by half
// or more (LAPACK's rule), ten steps at most, and the best answer is refused
// when its error is still above n eps (the backward error Gaussian
// elimination guarantees, in norm) and this bound.
constexpr double kAcceptedError = 8.0;
constexpr int kRefinementSteps = 10;

}  // namespace

template <Float T>
LuDecomposition<T> LuDecomposition<T>::decompose(const Tensor<T>& a, bool keep_matrix) {
  return factor(a, keep_matrix ? Keep::kAlways : Keep::kNever);
}

template <Float T>
LuDecomposition<T> LuDecomposition<T>::factor(const Tensor<T>& a, Keep keep) {
  if (a.ndim() != 2) throw CoreError::invalid_argument("LU decomposition requires a 2-D tensor (matrix)");
  if (a.shape()[0] != a.shape()[1]) throw CoreError::invalid_argument("LU decomposition requires a square matrix");
  LuDecomposition out;
  out.n_ = a.shape()[0];
  out.lu_.assign(a.data().begin(), a.data().end());
  out.perm_.resize(out.n_);
  for (std::size_t i = 0; i < out.n_; ++i) out.perm_[i] = i;
  out.sign_ = T(1);
  // Room for the column maxima and exponents of a small matrix on the stack.
  constexpr std::size_t kOnStack = 64;
  Scratch<T, kOnStack, 4> room(out.n_);
  Scratch<int, kOnStack, 2> exponents(out.n_);
  T* big = room.data();
  int* e = exponents.data();
  const std::size_t n = out.n_;
  T* scale = big + n;
  T* sums = big + 2 * n;
  bool sums_valid = false;
  const bool finite =
      equilibrate(out.lu_.data(), n, out.row_exp_, out.col_exp_, big, scale, sums, sums_valid, e, e + n);
  out.finite_ = finite;
  if (finite && n > 1) {
    // A permuted triangle is kept in its own order and solved by
    // substitution, which is componentwise backward stable where partial
    // pivoting on its rows out of order is not.
    std::vector<std::size_t> rows, cols;
    if (triangle_order(out.lu_.data(), n, rows, cols)) {
      std::vector<T> tri(detail::checked_size(n, n));
      base::CancelCounter cancel;
      for (std::size_t k = 0; k < n; ++k) {
        cancel.add(n + 1);
        const T* line = out.lu_.data() + rows[k] * n;
        for (std::size_t m = 0; m < n; ++m) tri[k * n + m] = line[cols[m]];
      }
      out.lu_.swap(tri);
      out.sign_ = permutation_sign<T>(rows.data(), n) * permutation_sign<T>(cols.data(), n);
      out.perm_.swap(rows);
      out.col_perm_.swap(cols);
      out.triangular_ = true;
      if (keep == Keep::kAlways) out.matrix_.assign(a.data().begin(), a.data().end());
      return out;
    }
  }
  const bool scaled = !out.row_exp_.empty() || !out.col_exp_.empty();
  // R·A·C, for the verdict; a small one on the stack.
  constexpr std::size_t kCopiedOnStack = 32;
  std::array<T, kCopiedOnStack * kCopiedOnStack> factored_room;
  std::vector<T> factored;
  const T* copied = nullptr;
  if (finite && scaled) {
    if (n <= kCopiedOnStack) {
      std::copy(out.lu_.begin(), out.lu_.end(), factored_room.data());
      copied = factored_room.data();
    } else {
      factored = out.lu_;
      copied = factored.data();
    }
  }
  // A small matrix as given carries its first half of the condition's upper
  // bound through the elimination.
  std::array<T, kOnStack> carried_room;
  T* carried = nullptr;
  // Scaled, the estimate starts from the reciprocals of the columns' largest
  // magnitudes, which equilibrate left in big; a small matrix then forms
  // |F|·d in sums here, to carry it as well.
  T* inverse = big + 3 * n;
  const bool from_columns = finite && scaled;
  if (from_columns) {
    std::copy(big, big + n, inverse);
    for (std::size_t j = 0; j < n; ++j) scale[j] = T(1) / inverse[j];
    if (n <= bounded_order<T>)
      for (std::size_t i = 0; i < n; ++i) sums[i] = dot<T, true>(out.lu_.data() + i * n, scale, n);
  }
  if ((sums_valid || from_columns) && n <= bounded_order<T>) {
    std::copy(sums, sums + n, carried_room.data());
    carried = carried_room.data();
  }
  Factor<T>(out.lu_.data(), n, out.perm_.data(), out.sign_, carried).columns(0, n);
  // Finite entries near the largest number can grow past it in the elimination.
  if (finite && !all_finite(out.lu_.data(), out.lu_.size()))
    throw CoreError::refused("LU: the factors overflow the floating-point range");
  if (finite && n > 1) {
    const T* f = copied == nullptr ? a.raw() : copied;
    // As given, the columns are in like units and the estimate starts from
    // d = 1, whose |F|·d equilibrate left in sums.
    if (sums_valid) {
      std::fill(scale, scale + n, T(1));
      std::fill(inverse, inverse + n, T(1));
    }
    const bool with_sums = sums_valid || (from_columns && n <= bounded_order<T>);
    const bool singular =
        sums_valid || from_columns
            ? singular_to_working_precision(out.lu_.data(), out.perm_.data(), n, f, scale, inverse,
                                            with_sums ? static_cast<const T*>(sums) : nullptr,
                                            static_cast<const T*>(carried))
            : singular_to_working_precision(out.lu_.data(), out.perm_.data(), n, f,
                                            static_cast<const T*>(nullptr), static_cast<const T*>(nullptr),
                                            static_cast<const T*>(nullptr), static_cast<const T*>(nullptr));
    if (singular) throw CoreError::singular_matrix();
  }
  // A itself, for the check of each solution.
  if (finite && keep == Keep::kAlways) out.matrix_.assign(a.data().begin(), a.data().end());
  return out;
}

template <Float T>
LuDecomposition<T> LuDecomposition<T>::general() const {
  LuDecomposition g;
  g.n_ = n_;
  g.row_exp_ = row_exp_;
  g.col_exp_ = col_exp_;
  g.finite_ = finite_;
  g.lu_.assign(lu_.size(), T(0));
  for (std::size_t i = 0; i < n_; ++i)
    for (std::size_t j = 0; j < n_; ++j) g.lu_[perm_[i] * n_ + col_perm_[j]] = lu_[i * n_ + j];
  g.perm_.resize(n_);
  for (std::size_t i = 0; i < n_; ++i) g.perm_[i] = i;
  g.sign_ = T(1);
  Factor<T>(g.lu_.data(), n_, g.perm_.data(), g.sign_).columns(0, n_);
  return g;
}

template <Float T>
void LuDecomposition<T>::solve_vector(const T* v, T* x) const {
  const std::size_t n = n_;
  // Equilibrated rows scale v alike; v as a whole is then carried by a power
  // of two of its own when its largest scaled entry nears either end of the range.
  int shift = 0;
  if (!row_exp_.empty()) {
    using L = std::numeric_limits<T>;
    int top = std::numeric_limits<int>::min();
    for (std::size_t i = 0; i < n; ++i)
      if (std::isfinite(v[i]) && v[i] != T(0)) top = std::max(top, exponent_of(v[i]) + row_exp_[i]);
    if (top != std::numeric_limits<int>::min() && (top > L::max_exponent - 4 || top < L::min_exponent + L::digits))
      shift = top;
  }
  // Into the system's rows (the triangle's, or the pivot order) and units.
  Scratch<T, 64> room(n);
  T* y = room.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t from = perm_[i];
    y[i] = row_exp_.empty() ? v[from] : times_pow2(v[from], row_exp_[from] - shift);
  }
  if (triangular_) {
    forward_lower(lu_.data(), n, y);
  } else {
    triangular::forward_unit_lower(lu_.data(), n, y);
    triangular::backward_upper(lu_.data(), n, y);
  }
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t to = triangular_ ? col_perm_[j] : j;
    x[to] = col_exp_.empty() && shift == 0 ? y[j] : times_pow2(y[j], (col_exp_.empty() ? 0 : col_exp_[to]) + shift);
  }
}

template <Float T>
void LuDecomposition<T>::refine(const T* m, const T* b, std::vector<T>& x) const {
  if (m == nullptr || !finite_ || !all_finite(b, n_) || !all_finite(x.data(), n_)) return;
  constexpr double eps = static_cast<double>(tensor::epsilon<T>);
  Scratch<T, 64> room(n_);
  T* r = room.data();
  double err = backward_error(m, n_, x.data(), b, r);
  // An error that is not a number (a solution near the end of the range) leaves the answer unchecked.
  if (!(err > kAcceptedError * eps)) return;
  std::vector<T> dx(n_);
  std::vector<T> best = x;
  double best_err = err;
  for (int step = 0; step < kRefinementSteps; ++step) {
    solve_vector(r, dx.data());
    for (std::size_t j = 0; j < n_; ++j) x[j] += dx[j];
    const double next = backward_error(m, n_, x.data(), b, r);
    if (next < best_err) best = x, best_err = next;
    if (!(next > eps) || !(next <= err / 2)) break;
    err = next;
  }
  if (!(best_err <= std::max(kAcceptedError, static_cast<double>(n_)) * eps)) throw CoreError::singular_matrix();
  x.swap(best);
}

template <Float T>
Tensor<T> LuDecomposition<T>::solve(const Tensor<T>& b) const {
  return solve_with(b, matrix_.empty() ? nullptr : matrix_.data());
}

template <Float T>
Tensor<T> LuDecomposition<T>::solve_with(const Tensor<T>& b, const T* m) const {
  if (b.ndim() != 1) throw CoreError::invalid_argument("solve: `b` must be a 1-D tensor");
  if (b.numel() != n_) throw CoreError::dimension_mismatch({n_}, b.shape());
  std::vector<T> x(n_);
  solve_vector(b.raw(), x.data());
  refine(m, b.raw(), x);
  // Only finite factors are ever formed from finite entries (decompose refuses the others).
  if (!all_finite(x.data(), n_) && all_finite(b.raw(), n_) && all_finite(lu_.data(), lu_.size()))
    throw CoreError::refused("solve: the solution overflows the floating-point range");
  return Tensor<T>::from_vec_or_fault(std::move(x), {n_});
}

template <Float T>
Tensor<T> LuDecomposition<T>::inverse() const {
  std::vector<T> x(detail::checked_size(n_, n_));
  if (triangular_) {
    // (R·A·C)⁻¹ has B⁻¹'s entry (i, j) at (column i of the triangle, row j).
    std::vector<T> t(x.size());
    lower_inverse(lu_.data(), n_, t.data());
    for (std::size_t i = 0; i < n_; ++i)
      for (std::size_t j = 0; j < n_; ++j) x[col_perm_[i] * n_ + perm_[j]] = t[i * n_ + j];
  } else {
    triangular::lu_inverse(lu_.data(), n_, perm_.data(), x.data());
  }
  // A⁻¹ = C·(R·A·C)⁻¹·R for the row and column scales R and C.
  if (!row_exp_.empty() || !col_exp_.empty())
    for (std::size_t i = 0; i < n_; ++i) {
      const int ci = col_exp_.empty() ? 0 : col_exp_[i];
      for (std::size_t j = 0; j < n_; ++j) x[i * n_ + j] = times_pow2(x[i * n_ + j], ci + (row_exp_.empty() ? 0 : row_exp_[j]));
    }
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
  // det(A) = det(R·A·C) / (det R · det C).
  for (int k : row_exp_) e -= k;
  for (int k : col_exp_) e -= k;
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
void LuDecomposition<T>::refuse_overflow(const std::vector<T>& factor) const {
  // Finite factors of the equilibrated matrix can leave the range in the
  // matrix's own units, when rows in units far apart meet in one factor.
  if ((!row_exp_.empty() || !col_exp_.empty()) && !all_finite(factor.data(), factor.size()) &&
      all_finite(lu_.data(), lu_.size()))
    throw CoreError::refused("LU: the factors overflow the floating-point range");
}

template <Float T>
void LuDecomposition<T>::refuse_underflow(const std::vector<T>& factor, bool lower) const {
  // And below it: a normal entry of the packed factors that maps to a
  // number below the smallest normal one has lost its digits there.
  if (row_exp_.empty() && col_exp_.empty()) return;
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n_; ++i) {
    cancel.add(n_ + 1);
    for (std::size_t j = lower ? 0 : i; j < (lower ? i : n_); ++j) {
      const T from = std::abs(lu_[i * n_ + j]);
      if (from >= std::numeric_limits<T>::min() && std::isfinite(from) &&
          std::abs(factor[i * n_ + j]) < std::numeric_limits<T>::min())
        throw CoreError::refused("LU: the factors underflow the floating-point range");
    }
  }
}

template <Float T>
Tensor<T> LuDecomposition<T>::l() const {
  if (triangular_) return general().l();
  std::vector<T> out(detail::checked_size(n_, n_), T(0));
  for (std::size_t i = 0; i < n_; ++i) {
    for (std::size_t j = 0; j < i; ++j) out[i * n_ + j] = times_pow2(lu_[i * n_ + j], pivot_row_exp(j) - pivot_row_exp(i));
    out[i * n_ + i] = T(1);
  }
  refuse_overflow(out);
  refuse_underflow(out, true);
  return detail::by_construction(std::move(out), {n_, n_}, "L data length equals n*n by construction");
}

template <Float T>
Tensor<T> LuDecomposition<T>::u() const {
  if (triangular_) return general().u();
  std::vector<T> out(detail::checked_size(n_, n_), T(0));
  for (std::size_t i = 0; i < n_; ++i)
    for (std::size_t j = i; j < n_; ++j) out[i * n_ + j] = times_pow2(lu_[i * n_ + j], -pivot_row_exp(i) - column_exp(j));
  refuse_overflow(out);
  refuse_underflow(out, false);
  return detail::by_construction(std::move(out), {n_, n_}, "U data length equals n*n by construction");
}

template <Float T>
Tensor<T> LuDecomposition<T>::p() const {
  if (triangular_) return general().p();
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
  return decomp::lu::LuDecomposition<T>::decompose(a, false).det();
}
template <tensor::Float T>
tensor::Tensor<T> inv(const tensor::Tensor<T>& a) {
  return decomp::lu::LuDecomposition<T>::decompose(a, false).inverse();
}
template <tensor::Float T>
tensor::Tensor<T> solve(const tensor::Tensor<T>& a, const tensor::Tensor<T>& b) {
  using Lu = decomp::lu::LuDecomposition<T>;
  const Lu lu = Lu::factor(a, Lu::Keep::kNever);
  return lu.solve_with(b, a.raw());
}

template double det<double>(const tensor::Tensor<double>&);
template float det<float>(const tensor::Tensor<float>&);
template tensor::Tensor<double> inv<double>(const tensor::Tensor<double>&);
template tensor::Tensor<float> inv<float>(const tensor::Tensor<float>&);
template tensor::Tensor<double> solve<double>(const tensor::Tensor<double>&, const tensor::Tensor<double>&);
template tensor::Tensor<float> solve<float>(const tensor::Tensor<float>&, const tensor::Tensor<float>&);

}  // namespace voveve_zida::linalg
