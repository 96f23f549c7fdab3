#pragma once
// The element types a user names ("f64", "f32", "i64", "i32") and the
// conversion of a tensor to an integer type.
#include <cstdint>
#include <optional>
#include <string_view>

#include "voveve_zida/tensor/element.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace voveve_zida::tensor {

// In the order of their names above.
enum class DType : std::uint8_t { F64, F32, I64, I32 };

// "f64", "f32", "i64" or "i32" (a string literal).
std::string_view dtype_name(DType d) noexcept;
// The dtype of exactly one of those names; nothing for any other text.
std::optional<DType> dtype_named(std::string_view name) noexcept;

// Calls f with a default-built value of the element type of d.
template <class F>
decltype(auto) with_dtype(DType d, F&& f) {
  switch (d) {
    case DType::F32: return f(f32{});
    case DType::I64: return f(i64{});
    case DType::I32: return f(i32{});
    case DType::F64: break;
  }
  return f(f64{});
}

// x converted to the integer type I: integers exactly, a wider integer type
// saturating at I's bounds (i64 to i32), floats by truncation with
// saturation (NaN to 0), as convert does.
template <Integer I, Scalar T>
Tensor<I> to_integer(const Tensor<T>& x);

}  // namespace voveve_zida::tensor
