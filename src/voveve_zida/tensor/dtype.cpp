/*
 * Maps element types to their names and back through one table, and converts tensors to integer
 * types by a path chosen at compile time from the source and target types.
 */
#include "voveve_zida/tensor/dtype.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace voveve_zida::tensor {

namespace {

// Indexed by the DType value, so the order must match the enum: I64 is 2 and finds "i64".
constexpr std::string_view kNames[] = {"f64", "f32", "i64", "i32"};

}  // namespace

std::string_view dtype_name(DType d) noexcept { return kNames[static_cast<std::size_t>(d)]; }

std::optional<DType> dtype_named(std::string_view name) noexcept {
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    if (name == kNames[i]) return static_cast<DType>(i);
  return std::nullopt;
}

template <Integer I, Scalar T>
Tensor<I> to_integer(const Tensor<T>& x) {
  if constexpr (std::is_same_v<T, I>) {
    return x;
  } else if constexpr (std::is_integral_v<T> && sizeof(T) > sizeof(I)) {
    // Clamping precedes the narrowing cast, which would otherwise wrap: 2^31 becomes 2147483647,
    // not -2147483648. T must be signed for I's negative minimum to survive as the lower bound.
    std::vector<I> out(x.numel());
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<I>(std::clamp<T>(x.raw()[i], std::numeric_limits<I>::min(), std::numeric_limits<I>::max()));
    return Tensor<I>::from_vec_or_fault(std::move(out), x.shape());
  } else {
    return x.template cast<I>();
  }
}

#define VOVEVE_ZIDA_INSTANTIATE_TO_INTEGER(T)           \
  template Tensor<i64> to_integer<i64, T>(const Tensor<T>&); \
  template Tensor<i32> to_integer<i32, T>(const Tensor<T>&);
VOVEVE_ZIDA_INSTANTIATE_TO_INTEGER(f64)
VOVEVE_ZIDA_INSTANTIATE_TO_INTEGER(f32)
VOVEVE_ZIDA_INSTANTIATE_TO_INTEGER(i64)
VOVEVE_ZIDA_INSTANTIATE_TO_INTEGER(i32)

}  // namespace voveve_zida::tensor
