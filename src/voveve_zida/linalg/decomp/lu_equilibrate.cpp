#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/cancel.hpp"
#include "voveve_zida/linalg/decomp/internal/lu_parts.hpp"
#include "voveve_zida/linalg/decomp/internal/width.hpp"

namespace voveve_zida::linalg::decomp::lu {
namespace {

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

// Rows (or columns) are taken as spread when their largest magnitudes lie
// this many powers of two apart or more.
constexpr int kSpread = 4;

// Rows are scaled alike when their largest entry lies outside
// [small, 1 / small], with small = (smallest normal) / eps.
template <class T>
constexpr T range_small = std::numeric_limits<T>::min() / tensor::epsilon<T>;

constexpr int kNoExponent = std::numeric_limits<int>::min();

// The scales that take n lines of these exponents to a largest magnitude in
// [1, 2); a line of zeros keeps 1.
std::vector<int> scales_to_one(const int* e, std::size_t n) {
  std::vector<int> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = e[i] == kNoExponent ? 0 : -e[i];
  return out;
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

}  // namespace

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
template <class T>
bool equilibrate(T* a, std::size_t n, std::vector<int>& row, std::vector<int>& col, T* big, T* scale, T* sums,
                 bool& sums_valid, int* e, int* c, T* tops, bool* below_normal) {
  if (below_normal != nullptr) *below_normal = false;
  using L = std::numeric_limits<T>;
  sums_valid = false;
  base::CancelCounter cancel;
  std::fill(big, big + n, T(0));
  T largest = T(0);
  bool finite = true;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(n + 1);
    const T m = line_maxima(a + i * n, n, big, sums[i], finite);
    tops[i] = m;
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
  // The smallest nonzero magnitude of the scaled matrix, to tell whether an
  // entry fell below the normal range (lane by lane, 0 read as infinite).
  T smallest = L::infinity();
  const auto keep = [big, &smallest](std::size_t j, T x) {
    const T m = std::abs(x);
    big[j] = m > big[j] ? m : big[j];
    if (m > T(0) && m < smallest) smallest = m;
  };
  VI magnitude;
  for (std::size_t l = 0; l < W; ++l) magnitude[l] = ~(U(1) << (sizeof(U) * 8 - 1));
  const V none = V{} + L::infinity();
  V lowest_lanes = none;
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
          const V nonzero = m > T(0) ? m : none;
          lowest_lanes = nonzero < lowest_lanes ? nonzero : lowest_lanes;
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
          const V nonzero = m > T(0) ? m : none;
          lowest_lanes = nonzero < lowest_lanes ? nonzero : lowest_lanes;
        }
        for (; j < n; ++j) keep(j, line[j] = line[j] * std::bit_cast<T>(static_cast<U>(bias + cj[j]) << shift));
      }
    } else if (col.empty()) {
      for (std::size_t j = 0; j < n; ++j) keep(j, line[j] = times_pow2(line[j], r));
    } else {
      for (std::size_t j = 0; j < n; ++j) keep(j, line[j] = times_pow2(line[j], r + col[j]));
    }
  }
  if (below_normal != nullptr) {
    for (std::size_t l = 0; l < W; ++l) smallest = std::min(smallest, lowest_lanes[l]);
    *below_normal = smallest < L::min();
  }
  return finite;
}

namespace {

// scale_pow2 in vectors of B bytes (each entry's one product alike at every width).
template <class T, int B>
[[gnu::always_inline]] inline bool scale_pow2_in(const T* in, T* out, std::size_t n, const std::vector<int>& a,
                                                 const std::vector<int>& b, bool check) {
  using L = std::numeric_limits<T>;
  using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  typedef T V __attribute__((vector_size(B)));
  typedef T VU __attribute__((vector_size(B), aligned(sizeof(T)), may_alias));
  typedef U VI __attribute__((vector_size(B)));
  typedef U VIU __attribute__((vector_size(B), aligned(sizeof(U)), may_alias));
  constexpr std::size_t W = B / sizeof(T);
  constexpr int lowest = L::min_exponent - 1, highest = L::max_exponent - 1;
  constexpr int shift = L::digits - 1;
  int blo = 0, bhi = 0;
  if (!b.empty()) blo = *std::min_element(b.begin(), b.end()), bhi = *std::max_element(b.begin(), b.end());
  Scratch<U, 64> column_room(n);
  U* column_bits = column_room.data();
  for (std::size_t j = 0; j < n; ++j) column_bits[j] = static_cast<U>(b.empty() ? 0 : b[j]) << shift;
  VI magnitude;
  for (std::size_t l = 0; l < W; ++l) magnitude[l] = ~(U(1) << (sizeof(U) * 8 - 1));
  const V none = V{} + L::infinity();
  base::CancelCounter cancel;
  bool exact = true;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(n + 1);
    const int r = a.empty() ? 0 : a[i];
    const T* from = in + i * n;
    T* line = out + i * n;
    // Whether a nonzero result fell below the normal range, where it may
    // have been rounded, or beyond the largest number.
    bool low = false;
    if (r + blo >= lowest && r + bhi <= highest) {
      // (r + highest + b_j)·2^shift is b_j's bits (taken once) plus the
      // rest, modulo 2^(bits of U): the power of two's own bits.
      VI lift;
      for (std::size_t l = 0; l < W; ++l) lift[l] = static_cast<U>(r + highest) << shift;
      // The smallest nonzero magnitude and the largest, lane by lane.
      V lowest = none, highest_seen = {};
      std::size_t j = 0;
      for (; j + W <= n; j += W) {
        const VI bits = *reinterpret_cast<const VIU*>(column_bits + j) + lift;
        const V x = *reinterpret_cast<const VU*>(from + j) * (V)bits;
        *reinterpret_cast<VU*>(line + j) = x;
        const V m = (V)((VI)x & magnitude);
        highest_seen = m > highest_seen ? m : highest_seen;
        const V nonzero = m > T(0) ? m : none;
        lowest = nonzero < lowest ? nonzero : lowest;
      }
      for (std::size_t l = 0; l < W; ++l) low = low || lowest[l] < L::min() || !(highest_seen[l] <= L::max());
      for (; j < n; ++j) {
        const T x = from[j] * std::bit_cast<T>(static_cast<U>(r + highest + (b.empty() ? 0 : b[j])) << shift);
        line[j] = x;
        low = low || (x != T(0) && !(std::abs(x) >= L::min() && std::abs(x) <= L::max()));
      }
    } else {
      for (std::size_t j = 0; j < n; ++j) {
        const T x = times_pow2(from[j], r + (b.empty() ? 0 : b[j]));
        line[j] = x;
        low = low || (x != T(0) && !(std::abs(x) >= L::min() && std::abs(x) <= L::max()));
      }
    }
    // A power of two rounds only a result below the normal range (or
    // beyond the largest number): such a row is compared with what it came
    // from (never in place).
    if (check && low && exact)
      for (std::size_t j = 0; j < n && exact; ++j)
        exact = times_pow2(line[j], -r - (b.empty() ? 0 : b[j])) == from[j];
  }
  return exact;
}

template <class T>
bool scale_pow2_base(const T* in, T* out, std::size_t n, const std::vector<int>& a, const std::vector<int>& b,
                     bool check) {
  return scale_pow2_in<T, 16>(in, out, n, a, b, check);
}
template <class T>
__attribute__((target("avx2"))) bool scale_pow2_avx2(const T* in, T* out, std::size_t n, const std::vector<int>& a,
                                                     const std::vector<int>& b, bool check) {
  return scale_pow2_in<T, 32>(in, out, n, a, b, check);
}

}  // namespace

template <class T>
bool scale_pow2(const T* in, T* out, std::size_t n, const std::vector<int>& a, const std::vector<int>& b, bool check) {
  return width::active_path() == width::Path::Base ? scale_pow2_base(in, out, n, a, b, check)
                                                   : scale_pow2_avx2(in, out, n, a, b, check);
}

template bool scale_pow2<double>(const double*, double*, std::size_t, const std::vector<int>&, const std::vector<int>&, bool);
template bool scale_pow2<float>(const float*, float*, std::size_t, const std::vector<int>&, const std::vector<int>&, bool);

template bool equilibrate<double>(double*, std::size_t, std::vector<int>&, std::vector<int>&, double*, double*, double*, bool&, int*, int*, double*, bool*);
template bool equilibrate<float>(float*, std::size_t, std::vector<int>&, std::vector<int>&, float*, float*, float*, bool&, int*, int*, float*, bool*);

}  // namespace voveve_zida::linalg::decomp::lu
