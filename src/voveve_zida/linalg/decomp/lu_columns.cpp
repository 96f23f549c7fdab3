// Which columns of an inverse answer their systems within a bound, shown for
// many columns at once (columns_within).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "voveve_zida/linalg/decomp/internal/lu_parts.hpp"
#include "voveve_zida/linalg/decomp/internal/width.hpp"
#include "voveve_zida/linalg/internal/gemm_kernel.hpp"

namespace voveve_zida::linalg::decomp::lu {

namespace {

// Room for count values of U, uninitialised (zeroed with calloc), or null
// when it cannot be had; the check then leaves its columns to the exact one.
template <class U>
struct Room {
  U* ptr = nullptr;
  Room(std::uint64_t count, bool zeroed) {
    const std::uint64_t bytes = base::bytes_for(count, sizeof(U));
    if (bytes > (std::uint64_t{1} << 48) || !base::fits_in_memory(bytes)) return;
    const auto size = static_cast<std::size_t>(bytes);
    ptr = static_cast<U*>(zeroed ? std::calloc(size / sizeof(U), sizeof(U)) : std::malloc(size));
  }
  ~Room() { std::free(ptr); }
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;
};

// The magnitude of a value as a double (exact for both widths).
template <class T>
inline double mag(T v) {
  return std::abs(static_cast<double>(v));
}

// |a[0 … W)| as doubles, lanes side by side.
// (The lanes' type is spelt through T so that the vector types depend on
// the template's parameters, as GCC needs.)
template <class T, int W>
[[gnu::always_inline]] inline auto load_magnitudes(const T* a) {
  using D = std::common_type_t<T, double>;
  typedef D V __attribute__((vector_size(W * sizeof(double))));
  V v;
  if constexpr (std::is_same_v<T, double>) {
    typedef D VU __attribute__((vector_size(W * sizeof(double)), aligned(sizeof(double)), may_alias));
    v = *reinterpret_cast<const VU*>(a);
  } else {
    typedef T F __attribute__((vector_size(W * sizeof(T))));
    typedef T FU __attribute__((vector_size(W * sizeof(T)), aligned(sizeof(T)), may_alias));
    v = __builtin_convertvector(F(*reinterpret_cast<const FU*>(a)), V);
  }
  return magnitudes(v);
}

// The margins of the side-by-side test of an entry by a lower bound lo of
// its S = (|M|·|X|)_ij (see columns_within): lo is made safe as lo·keep when
// it is at least `low` (0 otherwise, and when it is not a finite number),
// and the entry passes when max(|P_ij|, low)·up ≤ (over·lo + base)·down and
// the right side is at least inside. Taking the few terms of lo and P's
// allowance tiny for products below the normal range (n halves of the
// smallest subnormal at most) only beside values of at least low, far above
// them, keeps every operation here off the subnormal numbers, which cost
// some processors a hundred cycles each.
struct Margins {
  double keep, up, low, over, base, down, inside;
};

inline double safe_bound(double lo, const Margins& g) {
  return lo >= g.low && lo <= std::numeric_limits<double>::max() ? lo * g.keep : 0.0;
}

inline bool within(double p, double lo, const Margins& g) {
  const double high = (p > g.low ? p : g.low) * g.up;
  const double floor = (g.over * lo + g.base) * g.down;
  return high <= floor && floor >= g.inside;
}

// The first test of row i's entries: S_ij ≥ |M_ii|·|X_it| + |M_i,j|·|X_jt|,
// the two terms through row i and through the column's own row j
// (x_own[t] = |X_jt|, 0 for the column whose own row is i; mrow[t] = M_i,j). Lanes
// side by side, each in the same order at every width, so that every width
// decides alike. lo receives each entry's bound, left the entries that do
// not pass; returns how many.
template <class T, int W>
[[gnu::always_inline]] inline std::size_t own_test(const Margins& margins, double m_ii, const T* mrow,
                                                   const double* x_own, const T* xi, const T* p, std::size_t c,
                                                   double* lo, std::uint32_t* left) {
  // A copy, which the stores to lo cannot reach.
  const Margins g = margins;
  using D = std::common_type_t<T, double>;
  typedef D V __attribute__((vector_size(W * sizeof(double))));
  typedef D VU __attribute__((vector_size(W * sizeof(double)), aligned(sizeof(double)), may_alias));
  const V one = V{} + 1.0;
  V bad = {};
  std::size_t t = 0;
  for (; t + W <= c; t += W) {
    const V own = m_ii * load_magnitudes<T, W>(xi + t) + load_magnitudes<T, W>(mrow + t) * *reinterpret_cast<const VU*>(x_own + t);
    // A bound that is not a finite number stands for nothing.
    const V b = ((own >= g.low) & (own <= std::numeric_limits<double>::max())) ? own * g.keep : V{};
    *reinterpret_cast<VU*>(lo + t) = b;
    const V pt = load_magnitudes<T, W>(p + t);
    const V high = (pt > g.low ? pt : g.low) * g.up;
    const V floor = (g.over * b + g.base) * g.down;
    // A NaN or an infinity in P fails (every comparison with it is false).
    bad = ((high <= floor) & (floor >= g.inside)) ? bad : one;
  }
  const std::size_t side = t;
  std::size_t count = 0;
  bool any = false;
  for (int l = 0; l < W; ++l) any = any || bad[l] != 0.0;
  // The few entries that fail are found again one by one, from their bounds.
  if (any)
    for (std::size_t e = 0; e < side; ++e)
      if (!within(mag(p[e]), lo[e], g)) left[count++] = static_cast<std::uint32_t>(e);
  for (; t < c; ++t) {
    lo[t] = safe_bound(m_ii * mag(xi[t]) + mag(mrow[t]) * x_own[t], g);
    if (!within(mag(p[t]), lo[t], g)) left[count++] = static_cast<std::uint32_t>(t);
  }
  return count;
}

template <class T>
std::size_t own_test_base(const Margins& g, double m_ii, const T* mrow, const double* x_own, const T* xi,
                          const T* p, std::size_t c, double* lo, std::uint32_t* left) {
  return own_test<T, 2>(g, m_ii, mrow, x_own, xi, p, c, lo, left);
}
template <class T>
__attribute__((target("avx2"))) std::size_t own_test_avx2(const Margins& g, double m_ii, const T* mrow,
                                                          const double* x_own, const T* xi, const T* p,
                                                          std::size_t c, double* lo, std::uint32_t* left) {
  return own_test<T, 4>(g, m_ii, mrow, x_own, xi, p, c, lo, left);
}

// The terms of row i of |M| that the second lower bound of S_ij sums, for a
// row whose entries the first test leaves in numbers: its kTerms largest
// |M_ik|·max_j |X_kj|, the products that can weigh most in any entry of the
// row.
constexpr std::size_t kTerms = 8;

// The second test of a row's entries, side by side as own_test: the bound
// b_t = max(lo_t, Σ_q val_q·|X_(at_q),t|) (the row's largest terms; lo from
// the first test), made safe, replaces lo_t. Returns how many entries do
// not pass, listed in left.
template <class T, int W>
[[gnu::always_inline]] inline std::size_t terms_test(const Margins& margins, const double* val,
                                                     const std::uint32_t* at, std::size_t terms, const T* xc,
                                                     const T* p, std::size_t c, double* lo, std::uint32_t* left) {
  const Margins g = margins;
  using D = std::common_type_t<T, double>;
  typedef D V __attribute__((vector_size(W * sizeof(double))));
  typedef D VU __attribute__((vector_size(W * sizeof(double)), aligned(sizeof(double)), may_alias));
  // NV vectors at a time, so that their chains of additions overlap.
  constexpr int NV = 4;
  constexpr std::size_t step = std::size_t(NV) * W;
  const V one = V{} + 1.0;
  V bad = {};
  std::size_t t = 0;
  for (; t + step <= c; t += step) {
    V s[NV];
    for (int v = 0; v < NV; ++v) s[v] = V{};
    for (std::size_t q = 0; q < terms; ++q) {
      const T* xr = xc + static_cast<std::size_t>(at[q]) * c + t;
      const double a = val[q];
      for (int v = 0; v < NV; ++v) s[v] += a * load_magnitudes<T, W>(xr + v * W);
    }
    for (int v = 0; v < NV; ++v) {
      const std::size_t o = t + v * W;
      const V safe = ((s[v] >= g.low) & (s[v] <= std::numeric_limits<double>::max())) ? s[v] * g.keep : V{};
      const V first = *reinterpret_cast<const VU*>(lo + o);
      const V b = safe > first ? safe : first;
      *reinterpret_cast<VU*>(lo + o) = b;
      const V pt = load_magnitudes<T, W>(p + o);
      const V high = (pt > g.low ? pt : g.low) * g.up;
      const V floor = (g.over * b + g.base) * g.down;
      bad = ((high <= floor) & (floor >= g.inside)) ? bad : one;
    }
  }
  const std::size_t side = t;
  std::size_t count = 0;
  bool any = false;
  for (int l = 0; l < W; ++l) any = any || bad[l] != 0.0;
  if (any)
    for (std::size_t e = 0; e < side; ++e)
      if (!within(mag(p[e]), lo[e], g)) left[count++] = static_cast<std::uint32_t>(e);
  for (; t < c; ++t) {
    double sum = 0.0;
    for (std::size_t q = 0; q < terms; ++q) sum += val[q] * mag(xc[static_cast<std::size_t>(at[q]) * c + t]);
    lo[t] = std::max(lo[t], safe_bound(sum, g));
    if (!within(mag(p[t]), lo[t], g)) left[count++] = static_cast<std::uint32_t>(t);
  }
  return count;
}

template <class T>
std::size_t terms_test_base(const Margins& g, const double* val, const std::uint32_t* at, std::size_t terms,
                            const T* xc, const T* p, std::size_t c, double* lo, std::uint32_t* left) {
  return terms_test<T, 2>(g, val, at, terms, xc, p, c, lo, left);
}
template <class T>
__attribute__((target("avx2"))) std::size_t terms_test_avx2(const Margins& g, const double* val,
                                                            const std::uint32_t* at, std::size_t terms, const T* xc,
                                                            const T* p, std::size_t c, double* lo,
                                                            std::uint32_t* left) {
  return terms_test<T, 4>(g, val, at, terms, xc, p, c, lo, left);
}

// The `terms` largest keys |a_k|·w_k of a line (positive ones only): the
// first ones offered, then each key above the smallest held replaces it;
// their places go to at, in no order. Returns how many are held.
template <class T>
std::uint32_t largest_terms(const T* a, const double* w, std::size_t n, std::size_t terms, std::uint32_t* at) {
  double key[kTerms];
  std::uint32_t have = 0, low_slot = 0;
  double low_key = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double v = mag(a[k]) * w[k];
    if (!(v > low_key)) continue;
    if (have < terms) {
      key[have] = v;
      at[have++] = static_cast<std::uint32_t>(k);
      if (have < terms) continue;
    } else {
      key[low_slot] = v;
      at[low_slot] = static_cast<std::uint32_t>(k);
    }
    low_slot = 0;
    for (std::uint32_t q = 1; q < terms; ++q)
      if (key[q] < key[low_slot]) low_slot = q;
    low_key = key[low_slot];
  }
  return have;
}

// Four lanes at every width: a 32-byte vector of doubles, which the x86-64
// base runs as two halves. Lane l takes entries j ≡ l (mod 4) in order, the
// last few in lanes 0, 1, …, so that every width sums alike.
typedef double Lanes4 __attribute__((vector_size(32)));

// A line's sum of magnitudes, largest magnitude and smallest positive one.
struct LineStats {
  double size = 0.0, top = 0.0, low = std::numeric_limits<double>::infinity();
};

template <class T>
[[gnu::always_inline]] inline LineStats line_stats(const T* a, std::size_t n) {
  using V = Lanes4;
  const V none = V{} + std::numeric_limits<double>::infinity();
  V sum = {}, top = {}, low = none;
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const V v = load_magnitudes<T, 4>(a + j);
    sum += v;
    top = v > top ? v : top;
    const V nonzero = v > 0.0 ? v : none;
    low = nonzero < low ? nonzero : low;
  }
  LineStats out;
  double lanes[4] = {sum[0], sum[1], sum[2], sum[3]};
  for (int l = 0; l < 4; ++l) {
    out.top = std::max(out.top, top[l]);
    out.low = std::min(out.low, low[l]);
  }
  for (int l = 0; j < n; ++j, ++l) {
    const double v = mag(a[j]);
    lanes[l] += v;
    out.top = std::max(out.top, v);
    if (v > 0.0) out.low = std::min(out.low, v);
  }
  out.size = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  return out;
}

template <class T>
LineStats line_stats_base(const T* a, std::size_t n) {
  return line_stats(a, n);
}
template <class T>
__attribute__((target("avx2"))) LineStats line_stats_avx2(const T* a, std::size_t n) {
  return line_stats(a, n);
}

// Each column's largest magnitude and smallest nonzero one, of the n×w
// row-major m, a vector of columns at a time.
template <class T>
[[gnu::always_inline]] inline void columns_stats(const T* m, std::size_t n, std::size_t w, double* top, double* low) {
  typedef double VU __attribute__((vector_size(32), aligned(sizeof(double)), may_alias));
  const Lanes4 none = Lanes4{} + std::numeric_limits<double>::infinity();
  std::fill(top, top + w, 0.0);
  std::fill(low, low + w, std::numeric_limits<double>::infinity());
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(w + 1);
    const T* row = m + i * w;
    std::size_t k = 0;
    for (; k + 4 <= w; k += 4) {
      const Lanes4 v = load_magnitudes<T, 4>(row + k);
      VU& tk = *reinterpret_cast<VU*>(top + k);
      VU& lk = *reinterpret_cast<VU*>(low + k);
      tk = v > tk ? v : tk;
      const Lanes4 nonzero = v > 0.0 ? v : none;
      lk = nonzero < lk ? nonzero : lk;
    }
    for (; k < w; ++k) {
      const double v = mag(row[k]);
      top[k] = v > top[k] ? v : top[k];
      if (v > 0.0 && v < low[k]) low[k] = v;
    }
  }
}
template <class T>
void columns_stats_base(const T* m, std::size_t n, std::size_t w, double* top, double* low) {
  columns_stats(m, n, w, top, low);
}
template <class T>
__attribute__((target("avx2"))) void columns_stats_avx2(const T* m, std::size_t n, std::size_t w, double* top,
                                                        double* low) {
  columns_stats(m, n, w, top, low);
}

// Σ_k a_k·b_k and the error of its rounded sum, for the exact residual of
// one entry: products split exactly (Dekker), sums compensated (Knuth), in
// the four lanes of Lanes4, lane l taking the terms k ≡ l (mod 4) and the
// last few in lanes 0, 1, …, combined in a fixed order, so that every width
// gives these bits. The result hi + lo is within u·|Σ| + γ_2m²·Σ|a_k·b_k| of
// the exact sum of m terms (the compensated dot product's bound), where no
// product nor its error falls below the normal range or overflows.
struct TwoSums {
  double hi, lo;
};

template <class V>
[[gnu::always_inline]] inline void two_sum(V& s, V& e, V p) {
  const V t = s + p;
  const V z = t - s;
  e += (s - (t - z)) + (p - z);
  s = t;
}

template <class V>
[[gnu::always_inline]] inline void two_product(V a, V b, V& p, V& err) {
  constexpr double kSplit = 134217729.0;  // 2^27 + 1
  p = a * b;
  const V ta = kSplit * a, tb = kSplit * b;
  const V ah = ta - (ta - a), al = a - ah;
  const V bh = tb - (tb - b), bl = b - bh;
  err = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

template <class T>
[[gnu::always_inline]] inline TwoSums compensated_dot(const T* a, const T* b, std::size_t m) {
  Lanes4 s = {}, e = {};
  std::size_t k = 0;
  for (; k + 4 <= m; k += 4) {
    Lanes4 p, err;
    Lanes4 va, vb;
    for (int l = 0; l < 4; ++l) va[l] = static_cast<double>(a[k + l]), vb[l] = static_cast<double>(b[k + l]);
    two_product(va, vb, p, err);
    two_sum(s, e, p);
    e += err;
  }
  double sl[4] = {s[0], s[1], s[2], s[3]}, el[4] = {e[0], e[1], e[2], e[3]};
  for (int l = 0; k < m; ++k, ++l) {
    double p, err;
    two_product(static_cast<double>(a[k]), static_cast<double>(b[k]), p, err);
    two_sum(sl[l], el[l], p);
    el[l] += err;
  }
  double hi = sl[0], lo = (el[0] + el[1]) + (el[2] + el[3]);
  for (int l = 1; l < 4; ++l) two_sum(hi, lo, sl[l]);
  return {hi, lo};
}

// Σ_k |a_k|·|b_k|, in the lanes of a 32-byte vector of T (four doubles or
// eight floats) as compensated_dot takes its lanes: every width sums alike.
template <class T>
[[gnu::always_inline]] inline double abs_dot(const T* a, const T* b, std::size_t m) {
  constexpr std::size_t W = 32 / sizeof(T);
  typedef T V __attribute__((vector_size(32)));
  typedef T VU __attribute__((vector_size(32), aligned(sizeof(T)), may_alias));
  V s = {};
  std::size_t k = 0;
  for (; k + W <= m; k += W)
    s += magnitudes(V(*reinterpret_cast<const VU*>(a + k))) * magnitudes(V(*reinterpret_cast<const VU*>(b + k)));
  T sl[W];
  for (std::size_t l = 0; l < W; ++l) sl[l] = s[l];
  for (std::size_t l = 0; k < m; ++k, ++l) sl[l] += std::abs(a[k]) * std::abs(b[k]);
  // The lanes pairwise, in a fixed order.
  for (std::size_t w = W / 2; w >= 1; w /= 2)
    for (std::size_t l = 0; l < w; ++l) sl[l] += sl[l + w];
  return static_cast<double>(sl[0]);
}

template <class T>
TwoSums compensated_dot_base(const T* a, const T* b, std::size_t m) {
  return compensated_dot(a, b, m);
}
template <class T>
__attribute__((target("avx2"))) TwoSums compensated_dot_avx2(const T* a, const T* b, std::size_t m) {
  return compensated_dot(a, b, m);
}
template <class T>
double abs_dot_base(const T* a, const T* b, std::size_t m) {
  return abs_dot(a, b, m);
}
template <class T>
__attribute__((target("avx2"))) double abs_dot_avx2(const T* a, const T* b, std::size_t m) {
  return abs_dot(a, b, m);
}

// out[s·ld + k] = x[k·c + s] for k < n, s < c: the n×c row-major x, its
// columns made rows ld apart, four by four through vector shuffles.
template <class T>
[[gnu::always_inline]] inline void transpose(const T* x, std::size_t n, std::size_t c, T* out, std::size_t ld) {
  typedef T V __attribute__((vector_size(4 * sizeof(T))));
  typedef T VU __attribute__((vector_size(4 * sizeof(T)), aligned(sizeof(T)), may_alias));
  base::CancelCounter cancel;
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    cancel.add(4 * c + 1);
    const T* r = x + k * c;
    std::size_t s = 0;
    for (; s + 4 <= c; s += 4) {
      const V r0 = *reinterpret_cast<const VU*>(r + s), r1 = *reinterpret_cast<const VU*>(r + c + s);
      const V r2 = *reinterpret_cast<const VU*>(r + 2 * c + s), r3 = *reinterpret_cast<const VU*>(r + 3 * c + s);
      const V t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6), t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
      const V t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6), t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
      *reinterpret_cast<VU*>(out + s * ld + k) = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
      *reinterpret_cast<VU*>(out + (s + 1) * ld + k) = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
      *reinterpret_cast<VU*>(out + (s + 2) * ld + k) = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
      *reinterpret_cast<VU*>(out + (s + 3) * ld + k) = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    }
    for (; s < c; ++s)
      for (std::size_t q = 0; q < 4; ++q) out[s * ld + k + q] = r[q * c + s];
  }
  for (; k < n; ++k)
    for (std::size_t s = 0; s < c; ++s) out[s * ld + k] = x[k * c + s];
}
template <class T>
void transpose_base(const T* x, std::size_t n, std::size_t c, T* out, std::size_t ld) {
  transpose(x, n, c, out, ld);
}
template <class T>
__attribute__((target("avx2"))) void transpose_avx2(const T* x, std::size_t n, std::size_t c, T* out,
                                                    std::size_t ld) {
  transpose(x, n, c, out, ld);
}

}  // namespace

namespace {

// Each column's largest and smallest nonzero magnitude in M, and M's
// largest, read once for the sample and for the whole.
struct MColumns {
  std::vector<double> top, low;
  double largest = 0.0;
  bool read = false;
};

template <class T>
bool check_columns(const T* m, std::size_t n, const T* x, bool gathered, const int* d, double limit,
                   const std::vector<std::size_t>& cols, std::vector<unsigned char>& ok, std::size_t give_up,
                   MColumns& mc);

}  // namespace

template <class T>
bool columns_within(const T* m, std::size_t n, const T* x, const int* d, double limit,
                    const std::vector<std::size_t>& cols, std::vector<unsigned char>& ok, std::size_t give_up) {
  MColumns mc;
  return check_columns(m, n, x, false, d, limit, cols, ok, give_up, mc);
}

template <class T>
void columns_within_gathered(const T* m, std::size_t n, const T* xc, const int* d, double limit,
                             const std::vector<std::size_t>& cols, std::vector<unsigned char>& ok) {
  MColumns mc;
  check_columns(m, n, xc, true, d, limit, cols, ok, static_cast<std::size_t>(-1), mc);
}

namespace {

template <class T>
bool check_columns(const T* m, std::size_t n, const T* x, bool gathered, const int* d, double limit,
                   const std::vector<std::size_t>& cols, std::vector<unsigned char>& ok, std::size_t give_up,
                   MColumns& mc) {
  using L = std::numeric_limits<T>;
  const std::size_t c = cols.size();
  const double nd = static_cast<double>(n);
  constexpr double u = static_cast<double>(L::epsilon()) / 2;
  if (c == 0 || !(nd * u < 0.01) || n > std::numeric_limits<std::uint32_t>::max()) return true;
  base::CancelCounter cancel;
  // The columns asked for, side by side (x itself when that is all of them).
  const std::uint64_t count = base::bytes_for(n, n), part = base::bytes_for(n, c);
  const bool whole = c == n;
  Room<T> room(whole || gathered ? 0 : part, false);
  if (!whole && !gathered && room.ptr == nullptr) return true;
  if (!whole && !gathered)
    for (std::size_t i = 0; i < n; ++i) {
      cancel.add(c + 1);
      for (std::size_t t = 0; t < c; ++t) room.ptr[i * c + t] = x[i * n + cols[t]];
    }
  const T* xc = whole || gathered ? x : room.ptr;
  Room<T> p(part, true);
  if (p.ptr == nullptr) return true;
  blas::detail::gemm_accumulate<T>(n, c, n, T(1), m, xc, p.ptr);

  // The column whose own row is i (c when none is), each column's own-row
  // entry |X_jt|, and P's entry there, kept aside: the side-by-side tests
  // read a 0 there (that entry is tested on its own, with d_j).
  std::vector<std::size_t> own_col(n, c);
  std::vector<double> x_own(c);
  std::vector<T> p_own(c);
  for (std::size_t t = 0; t < c; ++t) {
    own_col[cols[t]] = t;
    x_own[t] = mag(xc[cols[t] * c + t]);
    p_own[t] = std::exchange(p.ptr[cols[t] * c + t], T(0));
  }
  // Solve's final test for column j of the inverse, row i: with S = |M|·|X|,
  // |d_j·e_j − M·x_j|_i ≤ limit·(S_ij + d_j·δ_ij + Σ_k |M_ik|·min), the last
  // term allowing for answers near or below the smallest normal number. The
  // residual R = d_j·e_j − P errs by at most γ·S_ij + tiny (γ = γ_n; tiny,
  // n halves of the smallest subnormal, where a product can fall below the
  // normal range), so the test holds when
  // |R_ij| + tiny ≤ (limit − γ)·S_ij + limit·(d_j·δ_ij + Σ_k |M_ik|·min),
  // whose right side grows with S_ij: any lower bound lo ≤ S_ij can stand in
  // for it (limit > γ always). It runs in double, each side widened by far
  // more than its few roundings: where the right side is at least kInside,
  // as it stands (a subnormal term errs by less than 2^-1074, far below that
  // margin); below it every term is taken up by 2^1000 first, exactly, so
  // that none is subnormal.
  constexpr double wd = 64.0 * std::numeric_limits<double>::epsilon();
  constexpr double kInside = 0x1p-900, kUp = 0x1p1000;
  const double gamma = nd * u / (1.0 - nd * u);
  const double over = (limit - gamma * (1.0 + wd)) * (1.0 - wd);
  // Whether a nonzero product can fall below the normal range, and each
  // row's sum of magnitudes, are read only for the entries the first test
  // leaves: until then the rows' floors are taken as 0, on the safe side.
  bool may_underflow = true;
  double tiny = nd * static_cast<double>(L::denorm_min()) / 2;
  const double from_p = (1.0 - wd) / (1.0 + gamma * (1.0 + wd));
  // Each row's sum of magnitudes and largest one, read once an entry of
  // the row needs them (a negative size until then, read as 0).
  std::vector<double> row_sizes(n, -1.0), row_tops(n, 0.0);
  // The largest magnitude of M, once read (until then, as if unbounded).
  double m_largest = std::numeric_limits<double>::infinity();
  const auto know_row = [&](std::size_t i) {
    if (row_sizes[i] >= 0.0) return;
    const LineStats st = width::active_path() != width::Path::Base ? line_stats_avx2(m + i * n, n) : line_stats_base(m + i * n, n);
    row_sizes[i] = st.size;
    row_tops[i] = st.top;
  };
  // Whether entry (i, t) passes by the lower bound lo of its S, and by the
  // residual res (|d_j − P_jj| for the diagonal entry, |P_it| otherwise)
  // allowed to err by `err`, with the row's sum of magnitudes `size`.
  const auto test = [&](std::size_t i, std::size_t t, double lo, double res, double err, double slope, double size) {
    // A bound that is not a finite number stands for nothing.
    if (!(lo >= 0.0 && lo <= std::numeric_limits<double>::max())) lo = 0.0;
    const double dj = i != cols[t] ? 0.0 : d == nullptr ? 1.0 : std::ldexp(1.0, d[i]);
    const double high = (res + err) * (1.0 + wd);
    const double floor = (slope * lo + limit * (dj + size * (1.0 - gamma) * static_cast<double>(L::min()))) * (1.0 - wd);
    // A NaN or an infinity fails.
    if (floor >= kInside) return high <= floor;
    const double high_up = (res * kUp + err * kUp) * (1.0 + wd);
    const double floor_up =
        (slope * (lo * kUp) + limit * (dj * kUp + size * (1.0 - gamma) * (static_cast<double>(L::min()) * kUp))) *
        (1.0 - wd);
    return high_up <= floor_up;
  };
  // The row's sum is read only where its term, limit·Σ_k |M_ik|·min at
  // most n times the row's largest magnitude times that, can decide.
  const auto passes_with = [&](std::size_t i, std::size_t t, double lo, double res, double err, double slope) {
    if (row_sizes[i] >= 0.0) return test(i, t, lo, res, err, slope, row_sizes[i]);
    if (test(i, t, lo, res, err, slope, 0.0)) return true;
    const double reach = limit * nd * m_largest * static_cast<double>(L::min());
    const double dj = i != cols[t] ? 0.0 : d == nullptr ? 1.0 : std::ldexp(1.0, d[i]);
    const double b = lo >= 0.0 && lo <= std::numeric_limits<double>::max() ? lo : 0.0;
    if (!((res + err) * (1.0 + wd) - (slope * b + limit * dj) * (1.0 - wd) <= reach)) return false;
    know_row(i);
    return test(i, t, lo, res, err, slope, row_sizes[i]);
  };
  const auto residual = [&](std::size_t i, std::size_t t) {
    const bool diagonal = i == cols[t];
    const double dj = !diagonal ? 0.0 : d == nullptr ? 1.0 : std::ldexp(1.0, d[i]);
    return std::abs(dj - static_cast<double>(diagonal ? p_own[t] : p.ptr[i * c + t]));
  };
  const auto passes = [&](std::size_t i, std::size_t t, double lo) {
    return passes_with(i, t, lo, residual(i, t), tiny, over);
  };
  const bool wide = width::active_path() != width::Path::Base;
  // Once an entry needs them: M's columns' largest and smallest nonzero
  // magnitudes and X's rows' largest and smallest nonzero ones.
  bool stats_read = false;
  std::vector<double> x_row_top;
  const auto read_stats = [&] {
    stats_read = true;
    if (!mc.read) {
      mc.top.resize(n);
      mc.low.resize(n);
      if (wide)
        columns_stats_avx2(m, n, n, mc.top.data(), mc.low.data());
      else
        columns_stats_base(m, n, n, mc.top.data(), mc.low.data());
      mc.largest = n == 0 ? 0.0 : *std::max_element(mc.top.begin(), mc.top.end());
      mc.read = true;
    }
    const std::vector<double>& m_col_low = mc.low;
    std::vector<double> x_row_low(n);
    m_largest = mc.largest;
    x_row_top.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      cancel.add(c + 1);
      const LineStats st = wide ? line_stats_avx2(xc + k * c, c) : line_stats_base(xc + k * c, c);
      x_row_low[k] = st.low;
      x_row_top[k] = st.top;
    }

    // The smallest nonzero product M_ik·X_kj has, for each k, the smallest
    // factors of column k of M and row k of X.
    may_underflow = false;
    for (std::size_t k = 0; k < n; ++k)
      may_underflow = may_underflow || m_col_low[k] * x_row_low[k] < 2.0 * static_cast<double>(L::min());
    tiny = may_underflow ? nd * static_cast<double>(L::denorm_min()) / 2 : 0.0;
  };

  // First, every entry by the two terms through its own row and its
  // column's, side by side (a sum of two products rounds three times, far
  // within wd; a product below the normal range errs by at most the
  // smallest subnormal, far below the margins' low); the diagonal entry by
  // |P_jj| as well: S_jj ≥ (|P_jj| − tiny)/(1 + γ).
  Margins g{};
  g.keep = 1.0 - wd;
  g.up = 1.0 + 2.0 * wd;
  g.low = 0x1p-960;
  g.over = over;
  g.base = 0.0;
  g.down = 1.0 - wd;
  g.inside = kInside;
  std::vector<double> lo(c);
  std::vector<std::uint32_t> left(c);
  std::vector<T> m_gathered(whole ? 0 : c);
  std::uint32_t at[kTerms];
  double val[kTerms];
  // How the second test has fared: rows, entries given, entries settled.
  std::size_t tried_rows = 0, tried_terms = 0, settled_terms = 0;
  // The entries the first two tests leave, in row order, and how many each
  // column has.
  struct Entry {
    std::uint32_t i, t;
  };
  std::vector<Entry> entries;
  std::vector<std::size_t> failures(c, 0);
  std::vector<unsigned char> unlisted(c, 0);
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(c + 1);
    const T* row = m + i * n;
    const T* mrow = row;
    if (!whole) {
      for (std::size_t t = 0; t < c; ++t) m_gathered[t] = row[cols[t]];
      mrow = m_gathered.data();
    }
    // For the column whose own row is i the two terms are one, |M_ii|·|X_it|:
    // the second comes from x_own, which holds that column's 0 here.
    const std::size_t own = own_col[i];
    double saved = 0.0;
    if (own < c) saved = std::exchange(x_own[own], 0.0);
    const double m_ii = mag(row[i]);
    const T* xi = xc + i * c;
    const T* pi = p.ptr + i * c;
    std::size_t count = wide ? own_test_avx2<T>(g, m_ii, mrow, x_own.data(), xi, pi, c, lo.data(), left.data())
                             : own_test_base<T>(g, m_ii, mrow, x_own.data(), xi, pi, c, lo.data(), left.data());
    if (own < c) x_own[own] = saved;
    // The entry in the column's own row is tried with d_j and |P_jj| first.
    if (own < c) {
      const auto at_own = std::find(left.begin(), left.begin() + count, static_cast<std::uint32_t>(own));
      const bool listed = at_own != left.begin() + count;
      if (!passes(i, own, std::max(lo[own], (mag(p_own[own]) - tiny) * from_p))) {
        if (!listed) left[count++] = static_cast<std::uint32_t>(own);
      } else if (listed) {
        std::copy(at_own + 1, left.begin() + count, at_own);
        --count;
      }
    }
    if (count == 0) continue;
    if (!stats_read) read_stats();
    // A row the first test leaves in numbers is tested again by its largest
    // terms, side by side (the entries the test leaves are those it lists;
    // the own entry keeps its place among them).
    // Where it settles under a quarter of what it is given (after a few
    // rows), the whole sums do better, and it is not tried again.
    if (count * 16 > c && count >= 16 && n > 2 && !(tried_rows >= 4 && settled_terms * 4 < tried_terms)) {
      const std::uint32_t have = largest_terms(row, x_row_top.data(), n, std::min(n, kTerms), at);
      for (std::uint32_t q = 0; q < have; ++q) val[q] = mag(row[at[q]]);
      const std::size_t given = count;
      count = wide ? terms_test_avx2<T>(g, val, at, have, xc, pi, c, lo.data(), left.data())
                   : terms_test_base<T>(g, val, at, have, xc, pi, c, lo.data(), left.data());
      ++tried_rows;
      tried_terms += given;
      settled_terms += given > count ? given - count : 0;
      if (own < c && std::find(left.begin(), left.begin() + count, static_cast<std::uint32_t>(own)) == left.begin() + count)
        left[count++] = static_cast<std::uint32_t>(own);
    }
    for (std::size_t e = 0; e < count; ++e) {
      const std::size_t t = left[e];
      double b = lo[t];
      if (t == own) b = std::max(b, (mag(p_own[t]) - tiny) * from_p);
      // Where the right side lies far above the row's floor term and the
      // smallest numbers, the side-by-side test has settled it; the own
      // entry, and any other, are tried with every term.
      const double right = over * b;
      const bool settled = t != own && right >= 0x1p-800 && limit * nd * m_largest * static_cast<double>(L::min()) <= right * 0x1p-60;
      if (!settled && passes(i, t, b)) continue;
      // The list grows only as far as the memory allows; a column whose
      // entry finds no room is left open.
      if (entries.size() == entries.capacity() &&
          !base::fits_in_memory(base::bytes_for(std::max<std::size_t>(2 * entries.size(), 64), sizeof(Entry)))) {
        unlisted[t] = 1;
        continue;
      }
      entries.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(t)});
      ++failures[t];
    }
  }
  // The entries left. A column with many of them has |M|·|X| on the product
  // kernel first; every entry still left then has its whole sum S_ij as a
  // dot product, and where that does not settle it, its residual as an
  // exact dot product too. An entry settled is marked by t = c.
  std::vector<std::size_t> many;
  // Each column's place among the columns taken together (c: none).
  std::vector<std::size_t> place(c, c);
  for (std::size_t t = 0; t < c; ++t)
    if (failures[t] * 8 > n) {
      place[t] = many.size();
      many.push_back(t);
    }
  const auto settle_by = [&](const auto& bound) {
    for (Entry& e : entries) {
      if (e.t == c || place[e.t] == c) continue;
      if (passes(e.i, e.t, bound(e.i, place[e.t]))) {
        --failures[e.t];
        e.t = static_cast<std::uint32_t>(c);
      }
    }
  };
  bool by_single = false;
  if constexpr (std::is_same_v<T, double>) {
    // |M|·|X| for those columns is wanted only to within a small factor: it
    // is formed in single precision, twice as fast, from |M| and |X| with
    // each row of one and column of the other scaled by an exact power of
    // two to a largest magnitude in [1, 2). Against the exact
    // S = Σ_k a_ik·b_kj of those scaled magnitudes, rounding them to single
    // precision and the product's own sums leave it within δ·S + n·2^-145,
    // δ = γ_n + 2^-22. That cannot settle an entry far below its row's and
    // column's scales, which products below the normal range foretell:
    // those go to T.
    const std::size_t g = many.size();
    if (g > 0 && !may_underflow) {
      const Room<float> a(count, false), b(base::bytes_for(n, g), false), q(base::bytes_for(n, g), true);
      if (a.ptr != nullptr && b.ptr != nullptr && q.ptr != nullptr) {
        by_single = true;
        std::vector<int> row_e(n, 0);
        for (std::size_t i = 0; i < n; ++i) {
          know_row(i);
          const double top = row_tops[i];
          if (top > 0.0 && top <= static_cast<double>(L::max())) row_e[i] = exponent_of(static_cast<T>(top));
        }
        std::vector<T> col_top(g, T(0));
        for (std::size_t k = 0; k < n; ++k) {
          cancel.add(g + 1);
          for (std::size_t s = 0; s < g; ++s) col_top[s] = std::max(col_top[s], std::abs(xc[k * c + many[s]]));
        }
        std::vector<int> col_e(g, 0);
        for (std::size_t s = 0; s < g; ++s)
          if (col_top[s] > T(0) && std::isfinite(col_top[s])) col_e[s] = exponent_of(col_top[s]);
        for (std::size_t i = 0; i < n; ++i) {
          cancel.add(n + g + 1);
          const T* row = m + i * n;
          float* to = a.ptr + i * n;
          // A normal power of two scales exactly (times_pow2's own first branch).
          if (-row_e[i] >= L::min_exponent - 1 && -row_e[i] <= L::max_exponent - 1) {
            const T f = times_pow2(T(1), -row_e[i]);
            for (std::size_t k = 0; k < n; ++k) to[k] = static_cast<float>(std::abs(row[k]) * f);
          } else {
            for (std::size_t k = 0; k < n; ++k) to[k] = static_cast<float>(times_pow2(std::abs(row[k]), -row_e[i]));
          }
          for (std::size_t s = 0; s < g; ++s)
            b.ptr[i * g + s] = static_cast<float>(times_pow2(std::abs(xc[i * c + many[s]]), -col_e[s]));
        }
        blas::detail::gemm_accumulate<float>(n, g, n, 1.0f, a.ptr, b.ptr, q.ptr);
        const double uf = static_cast<double>(std::numeric_limits<float>::epsilon()) / 2;
        const double delta = nd * uf / (1.0 - nd * uf) + 0x1p-22;
        const double slack = nd * 0x1p-145 * (1.0 + wd);
        const double to_lo = (1.0 - wd) / (1.0 + delta);
        // The scales taken back where their product stays well inside the range.
        settle_by([&](std::size_t i, std::size_t s) {
          const int e = row_e[i] + col_e[s];
          if (!(e > -800 && e < 800)) return 0.0;
          const double sd = static_cast<double>(q.ptr[i * g + s]);
          return std::max(0.0, sd - slack) * to_lo * std::ldexp(1.0, e);
        });
      }
    }
  }
  // Otherwise |M|·|X| formed in T: within γ_n of the exact one, less tiny
  // where products fall below the normal range.
  if (!many.empty() && !by_single) {
    const std::size_t l = many.size();
    Room<T> a(count, false), b(base::bytes_for(n, l), false), q(base::bytes_for(n, l), true);
    if (a.ptr != nullptr && b.ptr != nullptr && q.ptr != nullptr) {
      for (std::size_t i = 0; i < n; ++i) {
        cancel.add(n + l + 1);
        for (std::size_t k = 0; k < n; ++k) a.ptr[i * n + k] = std::abs(m[i * n + k]);
        for (std::size_t s = 0; s < l; ++s) b.ptr[i * l + s] = std::abs(xc[i * c + many[s]]);
      }
      blas::detail::gemm_accumulate<T>(n, l, n, T(1), a.ptr, b.ptr, q.ptr);
      const double to_lo = (1.0 - wd) / (1.0 + gamma);
      settle_by([&](std::size_t i, std::size_t s) {
        return std::max(0.0, static_cast<double>(q.ptr[i * l + s]) - tiny) * to_lo;
      });
    }
  }
  // The columns with entries still left, each made a row (all of X's
  // columns when they are most of them).
  std::vector<std::size_t> dotted;
  for (std::size_t t = 0; t < c; ++t)
    if (failures[t] > 0) dotted.push_back(t);
  std::vector<unsigned char> open(unlisted);
  std::size_t opened = static_cast<std::size_t>(std::count(open.begin(), open.end(), 1));
  if (opened > give_up) return false;
  // Column t is left open; whether more than give_up are.
  const auto leave_open = [&](std::size_t t) {
    open[t] = 1;
    return ++opened > give_up;
  };
  const bool all = dotted.size() * 4 >= c;
  Room<T> columns(dotted.empty() ? 0 : base::bytes_for(all ? c : dotted.size(), n), false);
  if (!dotted.empty() && columns.ptr == nullptr) {
    // Without room for them, those columns are left open.
    for (std::size_t t : dotted)
      if (!open[t] && leave_open(t)) return false;
  } else if (!dotted.empty()) {
    const std::size_t q = all ? c : dotted.size();
    std::fill(place.begin(), place.end(), c);
    for (std::size_t s = 0; s < dotted.size(); ++s) place[dotted[s]] = all ? dotted[s] : s;
    if (all) {
      if (wide)
        transpose_avx2(xc, n, c, columns.ptr, n);
      else
        transpose_base(xc, n, c, columns.ptr, n);
    } else {
      constexpr std::size_t kTile = 16;
      for (std::size_t k0 = 0; k0 < n; k0 += kTile) {
        cancel.add(kTile * q + 1);
        const std::size_t k1 = std::min(n, k0 + kTile);
        for (std::size_t s0 = 0; s0 < q; s0 += kTile) {
          const std::size_t s1 = std::min(q, s0 + kTile);
          for (std::size_t k = k0; k < k1; ++k) {
            const T* from = xc + k * c;
            T* to = columns.ptr + k;
            for (std::size_t s = s0; s < s1; ++s) to[s * n] = from[dotted[s]];
          }
        }
      }
    }
    // A sum of n nonnegative products rounded in T is within γ_(n+1) of its
    // exact value; each product below the normal range loses at most the
    // smallest subnormal.
    const double g1 = (nd + 1.0) * u / (1.0 - (nd + 1.0) * u);
    const double keep = (1.0 - wd) / (1.0 + g1), raise = (1.0 + wd) / (1.0 - g1);
    const double sub = may_underflow ? nd * static_cast<double>(L::denorm_min()) : 0.0;
    // The residual of an entry the whole sum leaves, from a compensated dot
    // product of M's row and X's column in double: within
    // u·|r| + γ_2(n+1)²·(S + d_j) of the exact one, twice that allowed for
    // (single-precision products are exact in double, and their sums within
    // γ_(n+1) of theirs). Not where a product or its error can fall below
    // the normal range: those entries stay open.
    constexpr double ud = std::numeric_limits<double>::epsilon() / 2;
    const double g2 = 2.0 * (nd + 1.0) * ud / (1.0 - 2.0 * (nd + 1.0) * ud);
    const double squared = std::is_same_v<T, double> ? 2.0 * g2 * g2 : (nd + 1.0) * ud / (1.0 - (nd + 1.0) * ud);
    for (const Entry& e : entries) {
      const std::size_t i = e.i, t = e.t;
      if (t == c || open[t]) continue;
      cancel.add(n);
      const T* row = m + i * n;
      const T* column = columns.ptr + place[t] * n;
      const double sum = wide ? abs_dot_avx2(row, column, n) : abs_dot_base(row, column, n);
      double b = sum * keep - sub;
      b = b > 0.0 && b <= std::numeric_limits<double>::max() ? b : 0.0;
      if (passes(i, t, b)) continue;
      if (may_underflow) {
        if (leave_open(t)) return false;
        continue;
      }
      // Σ_k M_ik·X_kt − d_j·δ_ij: the residual's negative.
      cancel.add(4 * n);
      const double dj = i != cols[t] ? 0.0 : d == nullptr ? 1.0 : std::ldexp(1.0, d[i]);
      const TwoSums r = wide ? compensated_dot_avx2(row, column, n) : compensated_dot_base(row, column, n);
      double hi = r.hi, low = r.lo;
      two_sum(hi, low, -dj);
      const double high = (std::abs(hi + low) + squared * (sum * raise + dj)) / (1.0 - 2.0 * ud);
      // The exact residual's test: it no longer errs by γ·S.
      if (!passes_with(i, t, b, high, 0.0, limit * (1.0 - wd)) && leave_open(t)) return false;
    }
  }
  for (std::size_t t = 0; t < c; ++t)
    if (!open[t]) ok[cols[t]] = 1;
  return true;
}

}  // namespace

template bool columns_within<double>(const double*, std::size_t, const double*, const int*, double,
                                     const std::vector<std::size_t>&, std::vector<unsigned char>&, std::size_t);
template bool columns_within<float>(const float*, std::size_t, const float*, const int*, double,
                                    const std::vector<std::size_t>&, std::vector<unsigned char>&, std::size_t);
template void columns_within_gathered<double>(const double*, std::size_t, const double*, const int*, double,
                                              const std::vector<std::size_t>&, std::vector<unsigned char>&);
template void columns_within_gathered<float>(const float*, std::size_t, const float*, const int*, double,
                                             const std::vector<std::size_t>&, std::vector<unsigned char>&);

}  // namespace voveve_zida::linalg::decomp::lu
