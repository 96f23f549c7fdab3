#include "ondrel_sym/polynomial.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

#include "base/cancel.hpp"
#include "base/cpu.hpp"
#include "ondrel_sym/error.hpp"

namespace ondrel_sym::polynomial {

namespace {

constexpr std::string_view kDegreeTooHigh = "root finding for degree > 2 is not yet supported";

void normalise(std::vector<double>& c) {
  while (c.size() > 1 && c.back() == 0.0) c.pop_back();
}

// The product's coefficient k is r[k] = b[k - i] * a[i] + r[k] over ascending
// i, from r[k] = 0: the order of r[i + j] = b[j] * a[i] + r[i + j] over i, then
// j. Each output keeps that order exactly; the speed comes from computing a
// block of consecutive outputs at once, in registers, with b[k - i] contiguous
// across the block. Near the ends of its range an index i is a term of only
// some outputs of the block; b is read through a copy padded with zeros, so the
// other outputs add a zero product. That changes nothing while a[i] is finite:
// an accumulator is never -0 (it starts at +0, and a sum is -0 only when both
// terms are), and x + (+-0) is x for every other x. An infinite or NaN a[i]
// would make 0 * a[i] a NaN: such a product goes row by row instead.

// Outputs per block at most, and the zeros padding each end of b's copy.
constexpr std::size_t kMaxBlock = 64;

// The indices i with 0 <= k - i < m and i < n, both ends included.
struct Span {
  std::size_t lo, hi;
};
inline Span span_of(std::size_t k, std::size_t n, std::size_t m) {
  return {k >= m - 1 ? k - (m - 1) : 0, std::min(n - 1, k)};
}

// W doubles per vector, R vectors per block; b is the padded copy's first
// coefficient.
template <int W, int R>
[[gnu::always_inline]] inline void multiply_blocks(const double* a, std::size_t n, const double* b, std::size_t m,
                                                   double* r) {
  typedef double Vec __attribute__((vector_size(W * sizeof(double))));
  static_assert(sizeof(Vec) == W * sizeof(double) && W * R <= kMaxBlock);
  constexpr std::size_t kBlock = static_cast<std::size_t>(W * R);
  const std::size_t outputs = n + m - 1;
  std::size_t k0 = 0;
  base::CancelCounter cancel;
  for (; k0 + kBlock <= outputs; k0 += kBlock) {
    Vec v[R];
#pragma GCC unroll 16
    for (int q = 0; q < R; ++q) v[q] = Vec{} + 0.0;
    const std::size_t lo = span_of(k0, n, m).lo, hi = span_of(k0 + kBlock - 1, n, m).hi;
    cancel.add((hi - lo + 1) * kBlock);
    for (std::size_t i = lo; i <= hi; ++i) {
      const double ai = a[i];
      const double* bp = b + (static_cast<std::ptrdiff_t>(k0) - static_cast<std::ptrdiff_t>(i));
#pragma GCC unroll 16
      for (int q = 0; q < R; ++q) {
        Vec bv;
        std::memcpy(&bv, bp + q * W, sizeof bv);
        v[q] = bv * ai + v[q];
      }
    }
    std::memcpy(r + k0, v, sizeof v);
  }
  for (; k0 < outputs; ++k0) {
    const Span s = span_of(k0, n, m);
    cancel.add(s.hi - s.lo + 1);
    double acc = 0.0;
    for (std::size_t i = s.lo; i <= s.hi; ++i) acc = b[k0 - i] * a[i] + acc;
    r[k0] = acc;
  }
}

// r (zeroed) gets the product row by row: r[i + j] = b[j] * a[i] + r[i + j].
void multiply_rows(const double* a, std::size_t n, const double* __restrict b, std::size_t m, double* __restrict r) {
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < n; ++i) {
    cancel.add(m);
    const double ai = a[i];
    double* __restrict row = r + i;
    for (std::size_t j = 0; j < m; ++j) row[j] = b[j] * ai + row[j];
  }
}

using MultiplyFn = void (*)(const double*, std::size_t, const double*, std::size_t, double*);

#define ONDREL_SYM_MULTIPLY_VARIANT(NAME, TARGET, W, R)                                          \
  TARGET void NAME(const double* a, std::size_t n, const double* b, std::size_t m, double* r) { \
    multiply_blocks<W, R>(a, n, b, m, r);                                                        \
  }
ONDREL_SYM_MULTIPLY_VARIANT(multiply_baseline, , 2, 8)
ONDREL_SYM_MULTIPLY_VARIANT(multiply_avx2, __attribute__((target("avx2"))), 4, 8)
ONDREL_SYM_MULTIPLY_VARIANT(multiply_avx512, __attribute__((target("avx512f"))), 8, 8)
#undef ONDREL_SYM_MULTIPLY_VARIANT

MultiplyFn best_multiply() {
  static const MultiplyFn fn = [] {
    if (base::cpu::has_avx512f()) return &multiply_avx512;
    if (base::cpu::has_avx2()) return &multiply_avx2;
    return &multiply_baseline;
  }();
  return fn;
}

// A finite x as m · 2^e with |m| in [1, 2), or m = x = 0 with e = 0. Only
// the products and quotients of the mantissas round; the exponents are exact.
struct Split {
  double m;
  long long e;
};

Split split(double x) {
  if (x == 0.0) return {x, 0};
  const int e = std::ilogb(x);
  return {std::ldexp(x, -e), e};
}

// m · 2^e for finite m, rounded once; beyond the range an infinity or a zero
// of m's sign.
double join(double m, long long e) {
  const Split s = split(m);
  const long long total = std::clamp(s.e + e, -4000LL, 4000LL);
  return std::ldexp(s.m, static_cast<int>(total));
}

// √(m · 2^e) for m ≥ 0, as a split value.
Split split_sqrt(double m, long long e) {
  Split s = split(m);
  s.e += e;
  // An even exponent halves exactly.
  if (s.e % 2 != 0) {
    s.m *= 2.0;
    s.e -= 1;
  }
  return {std::sqrt(s.m), s.e / 2};
}

// The real roots of a x² + b x + c for finite coefficients with a ≠ 0,
// ascending, computed on mantissas and exponents apart so that no
// intermediate overflows or underflows.
std::vector<double> finite_roots(double a, double b, double c) {
  if (c == 0.0) {
    // 0 is a root exactly, of a's sign as (−b ± |b|) / 2a gives it; the other
    // is −b / a rounded once, or the same 0 when b = 0 too.
    const double zero = 0.0 / a;
    if (b == 0.0) return {zero};
    const double other = (0.0 - b) / a;
    return zero < other ? std::vector<double>{zero, other} : std::vector<double>{other, zero};
  }
  const Split sa = split(a), sc = split(c);
  if (b == 0.0) {
    // ±√(−c / a).
    const double ratio = -(sc.m / sa.m);
    if (ratio < 0.0) return {};
    const Split r = split_sqrt(ratio, sc.e - sa.e);
    const double root = join(r.m, r.e);
    return {-root, root};
  }
  const Discriminant d = quadratic_discriminant(a, b, c);
  const Split sb = split(b);
  if (d.value < 0.0) return {};
  if (d.value == 0.0) return {double_root(a, b)};
  // q = −(b + sign(b) √D) / 2 adds two numbers of one sign, so nothing
  // cancels; the roots are q / a and c / q, the second from the product of
  // the roots instead of the difference that would lose it.
  const Split root_d = split_sqrt(d.value, d.exponent);
  // |q| = (|b| + √D) / 2 on the scale of b: √D's exponent relative to b's.
  const long long shift = root_d.e - sb.e;
  double q_m;
  long long q_e;
  if (shift >= 0) {
    q_m = std::ldexp(std::fabs(sb.m), static_cast<int>(-std::min(shift, 2000LL))) + root_d.m;
    q_e = root_d.e - 1;
  } else {
    q_m = std::fabs(sb.m) + std::ldexp(root_d.m, static_cast<int>(std::max(shift, -2000LL)));
    q_e = sb.e - 1;
  }
  const Split q = split(std::copysign(q_m, -sb.m));
  q_e += q.e;
  double first = join(q.m / sa.m, q_e - sa.e);
  double second = join(sc.m / q.m, sc.e - q_e);
  if (first > second) std::swap(first, second);
  return {first, second};
}

}  // namespace

double double_root(double a, double b) {
  const Split sa = split(a), sb = split(b);
  return join(-(sb.m / sa.m), sb.e - sa.e - 1);
}

Discriminant quadratic_discriminant(double a, double b, double c) {
  // On the scale of b = mb · 2^eb: b² − 4ac = (mb² − 4 ma mc 2^k) · 4^eb
  // with k = ea + ec − 2 eb.
  const Split sa = split(a), sb = split(b), sc = split(c);
  const long long k = sa.e + sc.e - 2 * sb.e;
  const long long base = 2 * sb.e;
  const double product = sa.m * sc.m;
  // 4ac beyond 2^100 of b²: b² is below its rounding.
  if (k > 100) return {-4.0 * product, 4.0 * std::fabs(product), base + k};
  const double square = sb.m * sb.m;
  // b² beyond 2^100 of 4ac.
  if (k < -100) return {square, square, base};
  // Both terms exactly as two doubles each (the products' rounding errors
  // by fused multiply-adds), so that a difference that cancels keeps the
  // low parts.
  const double square_low = std::fma(sb.m, sb.m, -square);
  const double product_low = std::fma(sa.m, sc.m, -product);
  const double four_ac = std::ldexp(4.0 * product, static_cast<int>(k));
  const double four_ac_low = std::ldexp(4.0 * product_low, static_cast<int>(k));
  const double value = (square - four_ac) + (square_low - four_ac_low);
  return {value, std::fmax(square, std::fabs(four_ac)), base};
}

Polynomial::Polynomial(std::vector<double> coeffs) : coeffs_(std::move(coeffs)) { normalise(coeffs_); }

double Polynomial::eval(double x) const noexcept {
  double value = 0.0;
  for (auto c = coeffs_.rbegin(); c != coeffs_.rend(); ++c) value = value * x + *c;
  return value;
}

Polynomial Polynomial::add(const Polynomial& other) const {
  const std::vector<double>& a = coeffs_;
  const std::vector<double>& b = other.coeffs_;
  std::vector<double> sum(std::max(a.size(), b.size()));
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) sum[i] = a[i] + b[i];
  // Beyond the shorter polynomial the missing coefficient is 0, and c + 0 is
  // c except for -0, which becomes +0.
  for (std::size_t i = common; i < a.size(); ++i) sum[i] = a[i] + 0.0;
  for (std::size_t i = common; i < b.size(); ++i) sum[i] = 0.0 + b[i];
  return Polynomial(std::move(sum));
}

Polynomial Polynomial::mul(const Polynomial& other) const {
  if (coeffs_.empty() || other.coeffs_.empty()) return Polynomial({0.0});
  const std::size_t n = coeffs_.size(), m = other.coeffs_.size();
  const double* a = coeffs_.data();
  if (!std::all_of(a, a + n, [](double v) { return std::isfinite(v); })) {
    std::vector<double> product(n + m - 1, 0.0);
    multiply_rows(a, n, other.coeffs_.data(), m, product.data());
    return Polynomial(std::move(product));
  }
  std::vector<double> padded(m + 2 * kMaxBlock, 0.0);
  std::copy(other.coeffs_.begin(), other.coeffs_.end(), padded.begin() + kMaxBlock);
  std::vector<double> product(n + m - 1);
  best_multiply()(a, n, padded.data() + kMaxBlock, m, product.data());
  return Polynomial(std::move(product));
}

std::vector<double> Polynomial::roots() const {
  const std::vector<double>& c = coeffs_;
  switch (c.size()) {
    case 0:
    case 1:
      return {};
    case 2:
      if (c[1] == 0.0) return {};
      return {0.0 - c[0] / c[1]};
    case 3: {
      if (std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2])) return finite_roots(c[2], c[1], c[0]);
      // An infinite or NaN coefficient propagates through the formula.
      const double c0 = c[0], c1 = c[1], c2 = c[2];
      const double discriminant = ((-4.0 * c2) * c0) + c1 * c1;
      if (discriminant < 0.0) return {};
      if (discriminant == 0.0) return {(0.0 - c1) / (c2 + c2)};
      // D > 0 or NaN.
      const double root_d = std::sqrt(discriminant);
      double first, second;
      if (c1 != 0.0 && c0 != 0.0 && root_d > 0.0) {
        const double q = -0.5 * (c1 + std::copysign(root_d, c1));
        first = q / c2;
        second = c0 / q;
      } else {
        const double m = 0.0 - c1;
        first = (m + root_d) / (c2 + c2);
        second = (m - root_d) / (c2 + c2);
      }
      if (first > second) std::swap(first, second);
      return {first, second};
    }
    default:
      throw SymError::unsupported_operation(kDegreeTooHigh);
  }
}

Expr Polynomial::to_expr(const std::string& var_name) const {
  const Expr x = Expr::variable(var_name);
  std::optional<Expr> sum;
  for (std::size_t j = 0; j < coeffs_.size(); ++j) {
    const double c = coeffs_[j];
    if (c == 0.0) continue;
    Expr term = Expr::constant(c);
    if (j >= 1) {
      Expr power = j == 1 ? x : Expr::pow(x, Expr::constant(static_cast<double>(j)));
      term = c == 1.0 ? std::move(power) : Expr::mul(std::move(term), std::move(power));
    }
    sum = sum ? Expr::add(std::move(*sum), std::move(term)) : std::move(term);
  }
  return sum ? std::move(*sum) : Expr::constant(0.0);
}

}  // namespace ondrel_sym::polynomial
