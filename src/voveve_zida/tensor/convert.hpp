#pragma once
// Element conversion and integer arithmetic without undefined behaviour.
// Every library and the Python bindings convert and combine elements through
// these helpers so that one rule holds everywhere:
//   float -> integer: truncation toward zero, saturated at the bounds, NaN -> 0;
//   f64 -> f32: nearest value, ties to even, overflow to infinity (IEEE 754);
//   integer -> float: nearest value;
//   integer -> integer: two's-complement wrap-around;
//   integer add/sub/mul: wrap-around; division checks its divisor.
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include "base/fault.hpp"
#include "base/narrow.hpp"

namespace voveve_zida::tensor {

static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<float>::is_iec559,
              "element conversion relies on IEEE 754 floating point");

// Converts one arithmetic value to another by the element conversion rules.
template <class To, class From>
  requires std::is_arithmetic_v<To> && std::is_arithmetic_v<From>
constexpr To convert(From x) noexcept {
  if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
    if (x != x) return To{0};
    // 2^digits is exactly representable and is the first value above the
    // maximum; comparisons against powers of two avoid rounding the bound.
    constexpr From above_max =
        static_cast<From>(std::numeric_limits<To>::max() / 2 + 1) * static_cast<From>(2);
    constexpr From min = static_cast<From>(std::numeric_limits<To>::min());
    if (x >= above_max) return std::numeric_limits<To>::max();
    if (std::is_signed_v<To> ? x <= min : x <= From{-1}) return std::numeric_limits<To>::min();
    if constexpr (std::is_unsigned_v<To>) {
      if (x < From{0}) return To{0};  // (-1, 0) truncates to zero
    }
    return static_cast<To>(x);
  } else {
    // Floating conversions are IEEE 754 round-to-nearest (checked above);
    // integer conversions are modular since C++20.
    return static_cast<To>(x);
  }
}

// Nearest f32 of a double: ties to even, magnitudes beyond the range become infinities.
constexpr float to_f32(double x) noexcept { return base::narrow_to_f32(x); }

// Saturating truncation of a double to the integer type I (NaN gives 0).
template <std::integral I>
constexpr I saturate(double x) noexcept {
  return convert<I>(x);
}

// Two's-complement arithmetic on any integer type, computed in unsigned
// 64-bit so that narrow types cannot overflow after integer promotion.
template <std::integral T>
constexpr T wrapping_add(T a, T b) noexcept {
  return static_cast<T>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
template <std::integral T>
constexpr T wrapping_sub(T a, T b) noexcept {
  return static_cast<T>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
template <std::integral T>
constexpr T wrapping_mul(T a, T b) noexcept {
  return static_cast<T>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
template <std::integral T>
constexpr T wrapping_neg(T a) noexcept {
  return static_cast<T>(std::uint64_t{0} - static_cast<std::uint64_t>(a));
}

// Element arithmetic in the element type itself: IEEE 754 for floats,
// wrap-around for integers.
template <class T>
constexpr T element_add(T a, T b) noexcept {
  if constexpr (std::is_integral_v<T>) return wrapping_add(a, b);
  else return a + b;
}
template <class T>
constexpr T element_sub(T a, T b) noexcept {
  if constexpr (std::is_integral_v<T>) return wrapping_sub(a, b);
  else return a - b;
}
template <class T>
constexpr T element_mul(T a, T b) noexcept {
  if constexpr (std::is_integral_v<T>) return wrapping_mul(a, b);
  else return a * b;
}

// Integer division truncates toward zero; a zero divisor and MIN / -1 are
// internal faults (library code must not reach them), never undefined behaviour.
template <class T>
constexpr T element_div(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    if (b == T{0}) base::fault("attempt to divide by zero");
    if constexpr (std::is_signed_v<T>) {
      if (a == std::numeric_limits<T>::min() && b == T{-1}) base::fault("attempt to divide with overflow");
    }
    return static_cast<T>(a / b);
  } else {
    return a / b;
  }
}

// Product of two sizes, or nothing when it does not fit in 64 bits.
constexpr std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) noexcept {
  std::size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

constexpr std::optional<std::size_t> checked_add(std::size_t a, std::size_t b) noexcept {
  std::size_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Element count of a shape (1 for the empty shape), or nothing on overflow.
// A size of 0 anywhere gives 0 even when other sizes would overflow together.
constexpr std::optional<std::size_t> checked_count(std::span<const std::size_t> shape) noexcept {
  std::size_t count = 1;
  bool overflow = false;
  for (std::size_t s : shape) {
    if (s == 0) return std::size_t{0};
    if (overflow) continue;
    if (__builtin_mul_overflow(count, s, &count)) overflow = true;
  }
  if (overflow) return std::nullopt;
  return count;
}

}  // namespace voveve_zida::tensor
