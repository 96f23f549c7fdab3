#pragma once
// The element contract of tensors: which types a tensor may hold, and the
// few element-level operations whose semantics the whole system relies on.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace voveve_zida {

using f64 = double;
using f32 = float;
using i64 = std::int64_t;
using i32 = std::int32_t;
using u8 = std::uint8_t;
using u32 = std::uint32_t;
// Flat positions and sizes (the element type of argsort's result).
using usize = std::size_t;

}  // namespace voveve_zida

namespace voveve_zida::tensor {

// Tensors are instantiated for exactly these element types; restricting the
// concept turns a missing explicit instantiation into a compile error.
template <class T>
concept Scalar = std::same_as<T, f64> || std::same_as<T, f32> || std::same_as<T, i64> ||
                 std::same_as<T, i32> || std::same_as<T, u8> || std::same_as<T, u32> ||
                 std::same_as<T, usize>;

template <class T>
concept Float = std::same_as<T, f64> || std::same_as<T, f32>;

template <class T>
concept Integer = Scalar<T> && std::integral<T>;

// Expands X(type) once per element type; used for explicit instantiation.
#define VOVEVE_ZIDA_FOR_EACH_SCALAR(X) \
  X(double) X(float) X(std::int64_t) X(std::int32_t) X(std::uint8_t) X(std::uint32_t) X(std::size_t)
// The four element types of the Python class.
#define VOVEVE_ZIDA_FOR_EACH_NUMERIC(X) X(double) X(float) X(std::int64_t) X(std::int32_t)
#define VOVEVE_ZIDA_FOR_EACH_FLOAT(X) X(double) X(float)

template <Float T>
inline constexpr T epsilon = std::numeric_limits<T>::epsilon();

}  // namespace voveve_zida::tensor
