#pragma once
// Element-wise closures and their applications, the integer quotient, and the
// storage-order sum. The arithmetic members of Tensor (add, sub, mul, div,
// neg, sum_axis, div_elementwise) are defined in ops.cpp.
//
// The closures are plain function objects for Tensor::map and
// Tensor::zip_map; each one states its exact formula. The functions below
// apply them and are instantiated once in ops.cpp (f64 and f32 for the
// mathematical ones, every element type for the arithmetic ones), several
// with explicit SIMD kernels that compute bit-identical results.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/fault.hpp"
#include "voveve_zida/tensor/convert.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace voveve_zida::tensor::ops {

// Integer division by zero, or of the type's minimum by -1. These are internal
// faults (correct callers never divide so), thrown after the operands are
// scanned and before any result element is computed, so that the Python layer
// can report "attempt to divide by zero" / "attempt to divide with overflow"
// with no partial result. Catchable as base::InternalFault too.
class DivisionFault : public base::InternalFault {
 public:
  enum class Kind { DivideByZero, Overflow };
  explicit DivisionFault(Kind kind, base::SourceLocation where = base::SourceLocation::current());
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// ---- closures ----

// |x|: the sign bit cleared (NaN stays NaN).
struct Abs {
  template <Float T>
  T operator()(T x) const noexcept {
    return std::fabs(x);
  }
};
// Correctly rounded square root; negative x gives NaN, -0.0 gives -0.0.
struct Sqrt {
  template <Float T>
  T operator()(T x) const noexcept {
    return std::sqrt(x);
  }
};
struct Sin {
  template <Float T>
  T operator()(T x) const noexcept {
    return std::sin(x);
  }
};
struct Cos {
  template <Float T>
  T operator()(T x) const noexcept {
    return std::cos(x);
  }
};
struct Tan {
  template <Float T>
  T operator()(T x) const noexcept {
    return std::tan(x);
  }
};
// The rounding closures give a NaN back quiet, with its sign and payload
// (x + x): the library's scalar functions return a signaling NaN unchanged,
// while the vector rounding instructions quiet it, and every vector width
// must give the same bits.
struct Floor {
  template <Float T>
  T operator()(T x) const noexcept {
    return x != x ? x + x : std::floor(x);
  }
};
struct Ceil {
  template <Float T>
  T operator()(T x) const noexcept {
    return x != x ? x + x : std::ceil(x);
  }
};
// Nearest integral value, halves away from zero. x - trunc(x) is exact, so the
// comparison with 0.5 decides exactly; the select (not an addition of 0)
// keeps -0.0 for inputs in (-0.5, -0.0].
struct Round {
  template <Float T>
  T operator()(T x) const noexcept {
    if (x != x) return x + x;
    const T r = std::trunc(x);
    return std::fabs(x - r) >= T(0.5) ? r + std::copysign(T(1), x) : r;
  }
};
// x to the integer power n by binary exponentiation in the element type:
// r starts at x or 1 by bit 0 of |n|, the base is squared for each further
// bit and multiplied in where the bit is set; 1 / r for negative n.
template <Float T>
struct PowI {
  std::int32_t n;
  T operator()(T x) const noexcept {
    const std::uint32_t m =
        n < 0 ? std::uint32_t{0} - static_cast<std::uint32_t>(n) : static_cast<std::uint32_t>(n);
    T r = (m & 1u) ? x : T(1);
    T b = x;
    for (std::uint32_t rest = m >> 1; rest != 0; rest >>= 1) {
      b = b * b;
      if (rest & 1u) r = r * b;
    }
    return n < 0 ? T(1) / r : r;
  }
};
// A NaN element becomes min, a bound replaces the element only when strictly
// beyond it, a NaN bound is ignored, and max wins when min > max.
template <Float T>
struct Clamp {
  T min;
  T max;
  T operator()(T x) const noexcept {
    const T t = (x != x) ? min : (min > x ? min : x);
    return (t != t) ? max : (max < t ? max : t);
  }
};
// a + b and a * b (IEEE 754 for floats, wrap-around for integers), giving a's
// NaN, quieted, when both operands are NaN. The instruction returns its first
// operand's NaN, and the compiler may order the operands of a commutative
// operation differently in each vector width; the explicit choice gives
// every width the same bits. A NaN a meets itself (a + a, a * a: a quieted),
// so the choice is a select of an operand, which vectorises as a blend.
template <Scalar T>
constexpr T first_nan_add(T a, T b) noexcept {
  if constexpr (Float<T>) return a + (a != a ? a : b);
  else return element_add(a, b);
}
template <Scalar T>
constexpr T first_nan_mul(T a, T b) noexcept {
  if constexpr (Float<T>) return a * (a != a ? a : b);
  else return element_mul(a, b);
}

// a + b, a - b, a * b: IEEE 754 for floats, wrap-around for integers; a NaN
// of a comes before one of b.
struct Plus {
  template <Scalar T>
  T operator()(T a, T b) const noexcept {
    return first_nan_add(a, b);
  }
};
struct Minus {
  template <Scalar T>
  T operator()(T a, T b) const noexcept {
    return element_sub(a, b);
  }
};
struct Times {
  template <Scalar T>
  T operator()(T a, T b) const noexcept {
    return first_nan_mul(a, b);
  }
};
// a / b; for integers truncation toward zero, faulting on a zero divisor and MIN / -1.
struct Quotient {
  template <Scalar T>
  T operator()(T a, T b) const {
    return element_div(a, b);
  }
};
// s - x for a captured number s (number minus tensor).
template <Scalar T>
struct ScalarMinus {
  T s;
  T operator()(T x) const noexcept { return element_sub(s, x); }
};
// s / x for a captured number s (number over tensor), integer rules as Quotient.
template <Scalar T>
struct ScalarOver {
  T s;
  T operator()(T x) const { return element_div(s, x); }
};

// ---- applications, instantiated in ops.cpp ----

// The closures above over a whole tensor (f64 and f32).
template <Float T> Tensor<T> abs(const Tensor<T>& t);
template <Float T> Tensor<T> sqrt(const Tensor<T>& t);
// exp, ln, log2, log10 and powf run vector kernels whose every instruction-set
// width gives the same bits, within 1 ulp of the correctly rounded result.
template <Float T> Tensor<T> exp(const Tensor<T>& t);
template <Float T> Tensor<T> ln(const Tensor<T>& t);
template <Float T> Tensor<T> log2(const Tensor<T>& t);
template <Float T> Tensor<T> log10(const Tensor<T>& t);
template <Float T> Tensor<T> sin(const Tensor<T>& t);
template <Float T> Tensor<T> cos(const Tensor<T>& t);
template <Float T> Tensor<T> tan(const Tensor<T>& t);
template <Float T> Tensor<T> floor(const Tensor<T>& t);
template <Float T> Tensor<T> ceil(const Tensor<T>& t);
template <Float T> Tensor<T> round(const Tensor<T>& t);
template <Float T> Tensor<T> powf(const Tensor<T>& t, T exponent);
template <Float T> Tensor<T> powi(const Tensor<T>& t, std::int32_t n);
template <Float T> Tensor<T> clamp(const Tensor<T>& t, T min, T max);

// Tensor with tensor through zip_map: DimensionMismatch {expected: a's shape,
// got: b's shape} when the shapes differ (the quotient is a.div_elementwise(b)).
template <Scalar T> Tensor<T> zip_add(const Tensor<T>& a, const Tensor<T>& b);
template <Scalar T> Tensor<T> zip_sub(const Tensor<T>& a, const Tensor<T>& b);
template <Scalar T> Tensor<T> zip_mul(const Tensor<T>& a, const Tensor<T>& b);

// Number with tensor on the right: s - x and s / x for every element x.
// Integer quotients throw DivisionFault at the first offending element.
template <Scalar T> Tensor<T> rsub(T s, const Tensor<T>& t);
template <Scalar T> Tensor<T> rdiv(T s, const Tensor<T>& t);

// All elements added in storage order with one accumulator, starting from
// -0.0 for floats (so an empty or all -0.0 tensor sums to -0.0); f32
// elements add in an f64 accumulator, rounded once to f32 at the end.
// Integers add exactly: CoreError IntegerOverflow when the sum does not fit
// in the element type (never wrapped).
template <Scalar T> T sum(const Tensor<T>& t);

// All elements multiplied in storage order with one accumulator from 1;
// integers exactly, IntegerOverflow when the product does not fit.
template <Scalar T> T product(const Tensor<T>& t);

// sum(t) divided by the element count: f64 in f64; f32 as the f64 sum
// divided in f64 and rounded once. NaN (0 / 0) for an empty tensor.
template <Float T> T mean(const Tensor<T>& t);

// The first element in storage order, replaced only by a strictly smaller
// (larger) one: a NaN never replaces the running value and a leading NaN is
// never replaced. Empty tensors have no extreme.
template <Scalar T> std::optional<T> min(const Tensor<T>& t);
template <Scalar T> std::optional<T> max(const Tensor<T>& t);
// The same, refused as "empty tensor" for a tensor of no elements.
template <Scalar T> T min_element(const Tensor<T>& t);
template <Scalar T> T max_element(const Tensor<T>& t);

}  // namespace voveve_zida::tensor::ops
