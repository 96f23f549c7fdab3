#include "voveve_zida/tensor/ops.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "base/cancel.hpp"
#include "base/narrow.hpp"
#include "voveve_zida/tensor/buffer.hpp"
#include "voveve_zida/tensor/internal/sum_kernels.hpp"
#include "voveve_zida/tensor/internal/transcendental.hpp"
#include "voveve_zida/tensor/internal/wide_loop.hpp"

namespace voveve_zida::tensor::ops {

DivisionFault::DivisionFault(Kind kind, base::SourceLocation where)
    : base::InternalFault(kind == Kind::DivideByZero ? "attempt to divide by zero"
                                                     : "attempt to divide with overflow",
                          where),
      kind_(kind) {}

namespace {

// ---- element loops ----
// Every loop runs in storage order and writes each result straight into its
// vector, at a vector width the processor has (wide_loop.hpp); the
// formula of every element is the one of its closure at every width.

template <class T, class F>
Tensor<T> apply(const Tensor<T>& t, const F& f) {
  const T* in = t.raw();
  std::vector<T> out = wide_loop::generated<T>(t.numel(), [&](std::size_t i) { return f(in[i]); });
  return Tensor<T>::from_vec_or_fault(std::move(out), t.shape());
}

template <class T, class F>
Tensor<T> apply2(const Tensor<T>& a, const Tensor<T>& b, const F& f) {
  const T* x = a.raw();
  const T* y = b.raw();
  std::vector<T> out = wide_loop::generated<T>(a.numel(), [&](std::size_t i) { return f(x[i], y[i]); });
  return Tensor<T>::from_vec_or_fault(std::move(out), a.shape());
}

// ---- integer quotient checks ----

template <class T>
constexpr bool kSignedInt = std::is_integral_v<T> && std::is_signed_v<T>;

template <class T>
[[noreturn]] void division_fault(DivisionFault::Kind kind) {
  throw DivisionFault(kind);
}

// The first pair (dividend, divisor) in storage order that cannot be divided
// decides the fault; checking all pairs first means a fault never leaves a
// half-computed result behind.
template <class T>
void check_quotients(const T* dividend, std::size_t dividend_step, const T* divisor,
                     std::size_t divisor_step, std::size_t n) {
  if constexpr (std::is_integral_v<T>) {
    base::in_runs(n, buffer::kCancelRun, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) {
        const T d = divisor[i * divisor_step];
        if (d == T{0}) division_fault<T>(DivisionFault::Kind::DivideByZero);
        if constexpr (kSignedInt<T>) {
          if (d == T{-1} && dividend[i * dividend_step] == std::numeric_limits<T>::min())
            division_fault<T>(DivisionFault::Kind::Overflow);
        }
      }
    });
  }
}

// a / b after check_quotients has passed. 32-bit integers divide through
// double: both operands are exact, and the correctly rounded quotient of two
// values below 2^32 in magnitude never rounds across an integer, so the
// truncation equals the integer quotient; unlike idiv, it vectorises.
template <class T>
inline T checked_quotient(T a, T b) noexcept {
  if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t>) {
    return static_cast<T>(static_cast<double>(a) / static_cast<double>(b));
  } else {
    return static_cast<T>(a / b);
  }
}

// Division of 64-bit integers by one divisor through a multiply-high with a
// precomputed magic number (signed division by invariant integers): idiv
// takes tens of cycles per element. Valid for every divisor but 0 and every
// dividend but MIN when the divisor is -1 (both refused before).
class InvariantDivisor {
 public:
  explicit InvariantDivisor(std::int64_t d) : d_(d) {
    const std::uint64_t ad = d < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
    if ((ad & (ad - 1)) == 0) {
      kind_ = ad == 1 ? Kind::One : Kind::Power;
      shift_ = std::countr_zero(ad);
      return;
    }
    kind_ = Kind::Magic;
    // The magic number and shift of the smallest exponent that works.
    constexpr std::uint64_t two63 = std::uint64_t{1} << 63;
    const std::uint64_t t = two63 + (static_cast<std::uint64_t>(d) >> 63);
    const std::uint64_t anc = t - 1 - t % ad;
    int p = 63;
    std::uint64_t q1 = two63 / anc, r1 = two63 - q1 * anc;
    std::uint64_t q2 = two63 / ad, r2 = two63 - q2 * ad;
    std::uint64_t delta = 0;
    do {
      ++p;
      q1 *= 2;
      r1 *= 2;
      if (r1 >= anc) {
        ++q1;
        r1 -= anc;
      }
      q2 *= 2;
      r2 *= 2;
      if (r2 >= ad) {
        ++q2;
        r2 -= ad;
      }
      delta = ad - r2;
    } while (q1 < delta || (q1 == delta && r1 == 0));
    const std::uint64_t m = q2 + 1;
    magic_ = static_cast<std::int64_t>(d < 0 ? std::uint64_t{0} - m : m);
    shift_ = p - 64;
  }

  std::int64_t divide(std::int64_t a) const noexcept {
    switch (kind_) {
      case Kind::One:
        return d_ < 0 ? wrapping_neg(a) : a;
      case Kind::Power: {
        // Round toward zero: negative dividends are biased by 2^k - 1.
        const std::int64_t bias = static_cast<std::int64_t>(
            static_cast<std::uint64_t>(a >> 63) >> (64 - shift_));
        const std::int64_t q = wrapping_add(a, bias) >> shift_;
        return d_ < 0 ? wrapping_neg(q) : q;
      }
      case Kind::Magic:
      default: {
        std::int64_t q = static_cast<std::int64_t>((static_cast<__int128>(magic_) * a) >> 64);
        if (d_ > 0 && magic_ < 0) q = wrapping_add(q, a);
        if (d_ < 0 && magic_ > 0) q = wrapping_sub(q, a);
        q >>= shift_;
        return wrapping_add(q, static_cast<std::int64_t>(static_cast<std::uint64_t>(q) >> 63));
      }
    }
  }

 private:
  enum class Kind { One, Power, Magic };
  std::int64_t d_;
  Kind kind_ = Kind::One;
  std::int64_t magic_ = 0;
  int shift_ = 0;
};

template <class T>
std::size_t outer_size(const Shape& s, std::size_t axis) {
  std::size_t p = 1;
  for (std::size_t k = 0; k < axis; ++k) p *= s[k];
  return p;
}

template <class T>
std::size_t inner_size(const Shape& s, std::size_t axis) {
  std::size_t p = 1;
  for (std::size_t k = axis + 1; k < s.size(); ++k) p *= s[k];
  return p;
}

}  // namespace

// ---- applications ----

template <Float T> Tensor<T> abs(const Tensor<T>& t) { return apply(t, Abs{}); }
// This file is built without errno for the mathematical functions, so
// std::sqrt is the bare instruction and vectorises (sqrtpd rounds exactly as
// the scalar sqrtsd).
template <Float T> Tensor<T> sqrt(const Tensor<T>& t) { return apply(t, Sqrt{}); }
namespace {
template <Float T>
Tensor<T> transcendental_map(const Tensor<T>& t, transcendental::Function f) {
  const T* in = t.raw();
  std::vector<T> out = buffer::filled<T>(t.numel(), [&](std::size_t off, T* dst, std::size_t count) {
    transcendental::map(f, in + off, dst, count);
  });
  return Tensor<T>::from_vec_or_fault(std::move(out), t.shape());
}
}  // namespace
template <Float T> Tensor<T> exp(const Tensor<T>& t) { return transcendental_map(t, transcendental::Function::Exp); }
template <Float T> Tensor<T> ln(const Tensor<T>& t) { return transcendental_map(t, transcendental::Function::Ln); }
template <Float T> Tensor<T> log2(const Tensor<T>& t) { return transcendental_map(t, transcendental::Function::Log2); }
template <Float T> Tensor<T> log10(const Tensor<T>& t) { return transcendental_map(t, transcendental::Function::Log10); }
template <Float T> Tensor<T> sin(const Tensor<T>& t) { return apply(t, Sin{}); }
template <Float T> Tensor<T> cos(const Tensor<T>& t) { return apply(t, Cos{}); }
template <Float T> Tensor<T> tan(const Tensor<T>& t) { return apply(t, Tan{}); }
template <Float T> Tensor<T> floor(const Tensor<T>& t) { return apply(t, Floor{}); }
template <Float T> Tensor<T> ceil(const Tensor<T>& t) { return apply(t, Ceil{}); }
template <Float T> Tensor<T> round(const Tensor<T>& t) { return apply(t, Round{}); }
template <Float T> Tensor<T> powf(const Tensor<T>& t, T exponent) {
  const T* in = t.raw();
  std::vector<T> out = buffer::filled<T>(t.numel(), [&](std::size_t off, T* dst, std::size_t count) {
    transcendental::pow(in + off, exponent, dst, count);
  });
  return Tensor<T>::from_vec_or_fault(std::move(out), t.shape());
}
template <Float T> Tensor<T> powi(const Tensor<T>& t, std::int32_t n) { return apply(t, PowI<T>{n}); }
template <Float T> Tensor<T> clamp(const Tensor<T>& t, T min, T max) {
  return apply(t, Clamp<T>{min, max});
}

template <Scalar T> Tensor<T> zip_add(const Tensor<T>& a, const Tensor<T>& b) {
  if (a.shape() != b.shape()) throw CoreError::dimension_mismatch(a.shape(), b.shape());
  return apply2(a, b, Plus{});
}
template <Scalar T> Tensor<T> zip_sub(const Tensor<T>& a, const Tensor<T>& b) {
  if (a.shape() != b.shape()) throw CoreError::dimension_mismatch(a.shape(), b.shape());
  return apply2(a, b, Minus{});
}
template <Scalar T> Tensor<T> zip_mul(const Tensor<T>& a, const Tensor<T>& b) {
  if (a.shape() != b.shape()) throw CoreError::dimension_mismatch(a.shape(), b.shape());
  return apply2(a, b, Times{});
}

template <Scalar T> Tensor<T> rsub(T s, const Tensor<T>& t) { return apply(t, ScalarMinus<T>{s}); }

template <Scalar T> Tensor<T> rdiv(T s, const Tensor<T>& t) {
  check_quotients(&s, 0, t.raw(), 1, t.numel());
  return apply(t, [s](T x) { return checked_quotient(s, x); });
}

namespace {

// The name of an integer element type in the texts of an overflow.
template <Integer T>
constexpr const char* integer_type_name() {
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else return "u64";
}

template <Integer T>
[[noreturn]] void integer_overflow(const char* what) {
  throw CoreError::integer_overflow(std::string("the ") + what + " does not fit in " + integer_type_name<T>());
}

// Exact integer sums: 128 bits of the type's signedness, which no tensor that
// fits in memory can overflow.
template <Integer T>
using Wide = std::conditional_t<std::is_signed_v<T>, __int128, unsigned __int128>;

template <Integer T>
bool fits(Wide<T> v) {
  return v >= static_cast<Wide<T>>(std::numeric_limits<T>::min()) &&
         v <= static_cast<Wide<T>>(std::numeric_limits<T>::max());
}

// The exact sum of n integers, in runs of 2^20 between Ctrl-C checks. A
// run of narrow integers adds in 64 bits, which it cannot overflow; i32 and
// i64 runs go through the vector kernels. A run of u64 adds its low and high
// 32-bit halves apart (sums of at most 2^20 terms below 2^32 each), joined in
// 128 bits. Plain additions, which vectorise.
template <Integer T>
Wide<T> exact_sum(const T* x, std::size_t n) {
  static_assert(buffer::kCancelRun <= (std::size_t{1} << 30));
  using N = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
  Wide<T> total = 0;
  base::in_runs(n, buffer::kCancelRun, [&](std::size_t i0, std::size_t i1) {
    if constexpr (std::is_same_v<T, std::int32_t>) {
      total += sum_kernels::sum_i32(x + i0, i1 - i0);
    } else if constexpr (sizeof(T) < 8) {
      N s = 0;
      for (std::size_t i = i0; i < i1; ++i) s += static_cast<N>(x[i]);
      total += s;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      total += sum_kernels::sum_i64(x + i0, i1 - i0);
    } else {
      // x = high * 2^32 + low, by a logical shift and a mask (those
      // vectorise on every width).
      std::uint64_t low = 0, high = 0;
      for (std::size_t i = i0; i < i1; ++i) {
        low += x[i] & 0xffffffffu;
        high += x[i] >> 32;
      }
      total += (static_cast<Wide<T>>(high) << 32) + static_cast<Wide<T>>(low);
    }
  });
  return total;
}

// The f32 sum in storage order with one f64 accumulator from -0.0: the
// order (and so the bits) is the same on every machine, and the partial sums
// keep 29 more bits than single precision would.
double wide_float_sum(const float* x, std::size_t n) {
  double s = -0.0;
  base::in_runs(n, buffer::kCancelRun, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) s += static_cast<double>(x[i]);
  });
  return s;
}

}  // namespace

template <Scalar T> T sum(const Tensor<T>& t) {
  const T* x = t.raw();
  const std::size_t n = t.numel();
  if constexpr (std::is_same_v<T, float>) {
    return base::narrow_to_f32(wide_float_sum(x, n));
  } else if constexpr (std::is_floating_point_v<T>) {
    // One accumulator in storage order: the order is part of the result.
    T s = T(-0.0);
    base::in_runs(n, buffer::kCancelRun, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) s += x[i];
    });
    return s;
  } else {
    const Wide<T> s = exact_sum(x, n);
    if (!fits<T>(s)) integer_overflow<T>("sum");
    return static_cast<T>(s);
  }
}

template <Scalar T> T product(const Tensor<T>& t) {
  const T* x = t.raw();
  if constexpr (std::is_floating_point_v<T>) {
    T acc = T(1);
    base::in_runs(t.numel(), buffer::kCancelRun, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) acc = acc * x[i];
    });
    return acc;
  } else {
    // The exact product: in 64 bits while it fits them (a 0 among those
    // factors leaves 0 there for good), then in 128. Its magnitude never
    // falls while no factor is 0, so once it leaves 128 bits only a later 0
    // can bring the value back into the type.
    using N = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    N narrow = 1;
    Wide<T> wide = 1;
    bool widened = false, beyond = false, zero = false;
    base::in_runs(t.numel(), buffer::kCancelRun, [&](std::size_t i0, std::size_t i1) {
      std::size_t i = i0;
      if (!widened) {
        N a = narrow;  // a local: the element type may alias the captured one
        for (; i < i1; ++i) {
          N next;
          if (__builtin_mul_overflow(a, static_cast<N>(x[i]), &next)) break;
          a = next;
        }
        narrow = a;
        if (i == i1) return;
        widened = true;  // this factor is taken again in 128 bits
        wide = static_cast<Wide<T>>(a);
      }
      for (; i < i1; ++i) {
        zero |= x[i] == T{0};
        if (!beyond) beyond = __builtin_mul_overflow(wide, static_cast<Wide<T>>(x[i]), &wide);
      }
    });
    if (zero) return T{0};
    const Wide<T> acc = widened ? wide : static_cast<Wide<T>>(narrow);
    if (beyond || !fits<T>(acc)) integer_overflow<T>("product");
    return static_cast<T>(acc);
  }
}

template <Float T> T mean(const Tensor<T>& t) {
  // f32: the f64 sum divided in f64, rounded once.
  if constexpr (std::is_same_v<T, float>)
    return base::narrow_to_f32(wide_float_sum(t.raw(), t.numel()) / static_cast<double>(t.numel()));
  else
    return sum(t) / static_cast<T>(t.numel());
}

namespace {

template <Scalar T, class Better>
std::optional<T> extreme(const Tensor<T>& t, Better better) {
  if (t.is_empty()) return std::nullopt;
  const T* x = t.raw();
  T best = x[0];
  base::in_runs(t.numel(), buffer::kCancelRun, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i)
      if (better(x[i], best)) best = x[i];
  });
  return best;
}

}  // namespace

template <Scalar T> std::optional<T> min(const Tensor<T>& t) {
  return extreme(t, [](T v, T b) { return v < b; });
}
template <Scalar T> std::optional<T> max(const Tensor<T>& t) {
  return extreme(t, [](T v, T b) { return v > b; });
}
template <Scalar T> T min_element(const Tensor<T>& t) {
  if (auto v = min(t)) return *v;
  throw CoreError::refused("empty tensor");
}
template <Scalar T> T max_element(const Tensor<T>& t) {
  if (auto v = max(t)) return *v;
  throw CoreError::refused("empty tensor");
}

}  // namespace voveve_zida::tensor::ops

namespace voveve_zida::tensor {

// ---- Tensor members ----

template <Scalar T>
Tensor<T> Tensor<T>::add(T s) const {
  // With a number s (not NaN), at most one operand is NaN and the plain sum
  // has no operand order to choose.
  if (s == s) return ops::apply(*this, [s](T x) { return element_add(x, s); });
  return ops::apply(*this, [s](T x) { return ops::first_nan_add(x, s); });
}
template <Scalar T>
Tensor<T> Tensor<T>::sub(T s) const {
  return ops::apply(*this, [s](T x) { return element_sub(x, s); });
}
template <Scalar T>
Tensor<T> Tensor<T>::mul(T s) const {
  if (s == s) return ops::apply(*this, [s](T x) { return element_mul(x, s); });
  return ops::apply(*this, [s](T x) { return ops::first_nan_mul(x, s); });
}
template <Scalar T>
Tensor<T> Tensor<T>::div(T s) const {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    ops::check_quotients(data_.data(), 1, &s, 0, data_.size());
    const ops::InvariantDivisor d(s == 0 ? 1 : s);
    return ops::apply(*this, [&d](T x) { return d.divide(x); });
  } else if constexpr (std::is_integral_v<T>) {
    ops::check_quotients(data_.data(), 1, &s, 0, data_.size());
    return ops::apply(*this, [s](T x) { return ops::checked_quotient(x, s); });
  } else {
    return ops::apply(*this, [s](T x) { return x / s; });
  }
}

template <Scalar T>
Tensor<T> Tensor<T>::neg() const
  requires Float<T>
{
  // IEEE negation flips the sign bit only, NaN and zeros included.
  return ops::apply(*this, [](T x) { return -x; });
}

template <Scalar T>
Tensor<T> Tensor<T>::add(const Tensor& other) const {
  if (shape_ != other.shape_)
    base::fault("shape mismatch in element-wise add: " + error::list_form(shape_) + " vs " +
          error::list_form(other.shape_));
  return ops::apply2(*this, other, ops::Plus{});
}
template <Scalar T>
Tensor<T> Tensor<T>::sub(const Tensor& other) const {
  if (shape_ != other.shape_)
    base::fault("shape mismatch in element-wise sub: " + error::list_form(shape_) + " vs " +
          error::list_form(other.shape_));
  return ops::apply2(*this, other, ops::Minus{});
}

template <Scalar T>
Tensor<T> Tensor<T>::div_elementwise(const Tensor& other) const {
  if (shape_ != other.shape_) throw CoreError::dimension_mismatch(shape_, other.shape_);
  ops::check_quotients(data_.data(), 1, other.data_.data(), 1, data_.size());
  return ops::apply2(*this, other, [](T a, T b) { return ops::checked_quotient(a, b); });
}

namespace ops {
namespace {

// Sums the lanes of x (outer x len x inner, row-major) along the middle axis
// into acc (outer x inner, zero-filled): each output takes its lane in
// increasing order of k from zero, through add(accumulator, element).
template <class A, class T, class Add>
void lane_sums(const T* x, std::size_t outer, std::size_t len, std::size_t inner, A* acc, const Add& add) {
  if (outer == 0 || len == 0 || inner == 0) return;
  base::CancelCounter cancel(buffer::kCancelRun);
  if (inner == 1) {
    // Lanes are independent, so several are summed side by side, each with
    // its own accumulator: the order within every lane is kept while the
    // additions of different lanes overlap.
    constexpr std::size_t kLanes = 8;
    std::size_t o = 0;
    for (; o + kLanes <= outer; o += kLanes) {
      cancel.add(kLanes * len);
      A s[kLanes] = {};
      const T* lane = x + o * len;
      for (std::size_t k = 0; k < len; ++k)
        for (std::size_t j = 0; j < kLanes; ++j) s[j] = add(s[j], lane[j * len + k]);
      for (std::size_t j = 0; j < kLanes; ++j) acc[o + j] = s[j];
    }
    for (; o < outer; ++o) {
      cancel.add(len);
      A s{};
      const T* lane = x + o * len;
      for (std::size_t k = 0; k < len; ++k) s = add(s, lane[k]);
      acc[o] = s;
    }
  } else {
    for (std::size_t o = 0; o < outer; ++o) {
      A* row = acc + o * inner;
      const T* lane = x + o * len * inner;
      for (std::size_t k = 0; k < len; ++k) {
        cancel.add(inner);
        const T* src = lane + k * inner;
#pragma GCC ivdep
        for (std::size_t i = 0; i < inner; ++i) row[i] = add(row[i], src[i]);
      }
    }
  }
}

// lane_sums for f32 into f64 accumulators (the same order, so the same
// bits), through the vector kernels. Lanes along the last axis are summed
// eight rows side by side; lanes across rows take four rows per pass over
// their accumulators, in blocks of columns whose accumulators stay in the
// second-level cache (blocks small enough for the first-level cache, read
// down 1000 rows of 10^4, measured a third slower).
void f32_lane_sums(const float* x, std::size_t outer, std::size_t len, std::size_t inner, double* acc) {
  if (outer == 0 || len == 0 || inner == 0) return;
  base::CancelCounter cancel(buffer::kCancelRun);
  if (inner == 1) {
    // Runs of about 2^20 elements: whole rows, or long rows in pieces.
    const std::size_t piece = std::min(len, buffer::kCancelRun / 8);
    const std::size_t rows_per_run = std::max<std::size_t>(8, buffer::kCancelRun / piece / 8 * 8);
    for (std::size_t o0 = 0; o0 < outer; o0 += rows_per_run) {
      const std::size_t rows = std::min(rows_per_run, outer - o0);
      for (std::size_t k0 = 0; k0 < len; k0 += piece) {
        const std::size_t width = std::min(piece, len - k0);
        cancel.add(rows * width);
        sum_kernels::add_f32_row_sums(acc + o0, x + o0 * len + k0, rows, len, width);
      }
    }
    return;
  }
  constexpr std::size_t kBlock = 1 << 14;  // columns: 128 KiB of accumulators
  for (std::size_t o = 0; o < outer; ++o) {
    double* row = acc + o * inner;
    const float* lane = x + o * len * inner;
    for (std::size_t c0 = 0; c0 < inner; c0 += kBlock) {
      const std::size_t width = std::min(kBlock, inner - c0);
      const std::size_t rows_per_run = std::max<std::size_t>(1, buffer::kCancelRun / width);
      for (std::size_t k0 = 0; k0 < len; k0 += rows_per_run) {
        const std::size_t rows = std::min(rows_per_run, len - k0);
        cancel.add(rows * width);
        sum_kernels::add_f32_rows(row + c0, lane + k0 * inner + c0, rows, inner, width);
      }
    }
  }
}

// Which NaN a sum gives when NaNs meet (their signs and payloads) depends on
// the operand order the compiler chose in each width's loop; a lane whose
// sum is NaN is added again here, by one scalar loop compiled once, so that
// every width gives the same NaN (that of the whole sum's scalar loop, on
// the compilers used here), and stored again in out.
void f32_nan_lanes_again(const float* x, std::size_t outer, std::size_t len, std::size_t inner, const double* acc,
                         float* out) {
  base::CancelCounter cancel(buffer::kCancelRun);
  for (std::size_t o = 0; o < outer; ++o) {
    cancel.add(inner);
    for (std::size_t i = 0; i < inner; ++i) {
      const double a = acc[o * inner + i];
      if (a == a) continue;
      cancel.add(len);
      const float* lane = x + o * len * inner + i;
      double s = 0.0;
      for (std::size_t k = 0; k < len; ++k) s += static_cast<double>(lane[k * inner]);
      out[o * inner + i] = base::narrow_to_f32(s);
    }
  }
}

}  // namespace
}  // namespace ops

template <Scalar T>
Tensor<T> Tensor<T>::sum_axis(std::size_t axis) const {
  const std::size_t nd = shape_.size();
  if (axis >= nd) throw CoreError::axis_out_of_bounds(axis, nd);
  if (nd == 1) return Tensor::scalar(ops::sum(*this));
  Shape new_shape = shape_;
  new_shape.erase(new_shape.begin() + static_cast<std::ptrdiff_t>(axis));
  const std::size_t len = shape_[axis];
  const std::size_t outer = ops::outer_size<T>(shape_, axis);
  const std::size_t inner = ops::inner_size<T>(shape_, axis);
  const std::size_t count = element_count(new_shape);
  const T* x = data_.data();
  std::vector<T> out(count, T{0});
  if constexpr (std::is_same_v<T, double>) {
    ops::lane_sums(x, outer, len, inner, out.data(), [](double a, double v) { return a + v; });
  } else if constexpr (std::is_same_v<T, float>) {
    // As the whole sum: f64 accumulators, each rounded once at the end.
    std::vector<double> acc(count, 0.0);
    ops::f32_lane_sums(x, outer, len, inner, acc.data());
    bool nan = false;
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = base::narrow_to_f32(acc[i]);
      nan |= acc[i] != acc[i];
    }
    if (nan) ops::f32_nan_lanes_again(x, outer, len, inner, acc.data(), out.data());
  } else {
    // Exact sums, refused when one does not fit in T: 64-bit accumulators
    // with the overflow of any addition noted (sign bits for signed ones,
    // a carry for unsigned), again in 128 bits only when one overflowed.
    using N = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    std::vector<N> acc(count, 0);
    N flag = 0;
    if (sizeof(T) < 8 && len < (std::size_t{1} << 32)) {
      // Fewer than 2^32 terms below 2^32 each cannot leave 64 bits.
      ops::lane_sums(x, outer, len, inner, acc.data(), [](N a, T v) { return a + static_cast<N>(v); });
    } else {
      ops::lane_sums(x, outer, len, inner, acc.data(), [&flag](N a, T v) {
        const N b = static_cast<N>(v);
        const N r = static_cast<N>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
        if constexpr (std::is_signed_v<N>) flag |= (a ^ r) & (b ^ r);
        else flag |= static_cast<N>(r < a);
        return r;
      });
    }
    const bool overflow = std::is_signed_v<N> ? flag < 0 : flag != 0;
    const auto store = [&](const auto& sums) {
      for (std::size_t i = 0; i < count; ++i) {
        if (!ops::fits<T>(sums[i])) ops::integer_overflow<T>("sum");
        out[i] = static_cast<T>(sums[i]);
      }
    };
    if (!overflow) {
      store(acc);
    } else {
      std::vector<N>().swap(acc);
      std::vector<ops::Wide<T>> wide(count, 0);
      ops::lane_sums(x, outer, len, inner, wide.data(), [](ops::Wide<T> a, T v) { return a + v; });
      store(wide);
    }
  }
  return from_vec_or_fault(std::move(out), std::move(new_shape));
}

// ---- instantiations ----

#define VOVEVE_ZIDA_INSTANTIATE_ARITH(T)                                 \
  template Tensor<T> Tensor<T>::add(T) const;                            \
  template Tensor<T> Tensor<T>::sub(T) const;                            \
  template Tensor<T> Tensor<T>::mul(T) const;                            \
  template Tensor<T> Tensor<T>::div(T) const;                            \
  template Tensor<T> Tensor<T>::add(const Tensor<T>&) const;             \
  template Tensor<T> Tensor<T>::sub(const Tensor<T>&) const;             \
  template Tensor<T> Tensor<T>::div_elementwise(const Tensor<T>&) const; \
  template Tensor<T> Tensor<T>::sum_axis(std::size_t) const;             \
  template Tensor<T> ops::zip_add(const Tensor<T>&, const Tensor<T>&);   \
  template Tensor<T> ops::zip_sub(const Tensor<T>&, const Tensor<T>&);   \
  template Tensor<T> ops::zip_mul(const Tensor<T>&, const Tensor<T>&);   \
  template Tensor<T> ops::rsub(T, const Tensor<T>&);                     \
  template Tensor<T> ops::rdiv(T, const Tensor<T>&);                     \
  template T ops::sum(const Tensor<T>&);                                  \
  template T ops::product(const Tensor<T>&);                              \
  template std::optional<T> ops::min(const Tensor<T>&);                   \
  template std::optional<T> ops::max(const Tensor<T>&);                   \
  template T ops::min_element(const Tensor<T>&);                          \
  template T ops::max_element(const Tensor<T>&);
VOVEVE_ZIDA_FOR_EACH_SCALAR(VOVEVE_ZIDA_INSTANTIATE_ARITH)

#define VOVEVE_ZIDA_INSTANTIATE_FLOAT_OPS(T)                  \
  template Tensor<T> Tensor<T>::neg() const;                  \
  template Tensor<T> ops::abs(const Tensor<T>&);              \
  template Tensor<T> ops::sqrt(const Tensor<T>&);             \
  template Tensor<T> ops::exp(const Tensor<T>&);              \
  template Tensor<T> ops::ln(const Tensor<T>&);               \
  template Tensor<T> ops::log2(const Tensor<T>&);             \
  template Tensor<T> ops::log10(const Tensor<T>&);            \
  template Tensor<T> ops::sin(const Tensor<T>&);              \
  template Tensor<T> ops::cos(const Tensor<T>&);              \
  template Tensor<T> ops::tan(const Tensor<T>&);              \
  template Tensor<T> ops::floor(const Tensor<T>&);            \
  template Tensor<T> ops::ceil(const Tensor<T>&);             \
  template Tensor<T> ops::round(const Tensor<T>&);            \
  template Tensor<T> ops::powf(const Tensor<T>&, T);          \
  template Tensor<T> ops::powi(const Tensor<T>&, std::int32_t); \
  template Tensor<T> ops::clamp(const Tensor<T>&, T, T);      \
  template T ops::mean(const Tensor<T>&);
VOVEVE_ZIDA_FOR_EACH_FLOAT(VOVEVE_ZIDA_INSTANTIATE_FLOAT_OPS)

}  // namespace voveve_zida::tensor
