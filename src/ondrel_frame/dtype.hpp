#pragma once
// The type tag of a table column.
#include <cstdint>
#include <string_view>

namespace ondrel_frame::dtype {

// The numeric values are part of the contract (0 to 13); never reorder.
enum class DType : std::uint8_t {
  F64 = 0,
  F32 = 1,
  I64 = 2,
  I32 = 3,
  I16 = 4,
  I8 = 5,
  U64 = 6,
  U32 = 7,
  U16 = 8,
  U8 = 9,
  Bool = 10,
  Str = 11,
  Categorical = 12,
  DateTime = 13,
};

// "f64", "str", ...: the text shown where a type is named to users in messages.
std::string_view display_name(DType t) noexcept;
// "F64", "Str", ...: the structural rendering (the variant name).
std::string_view debug_name(DType t) noexcept;

}  // namespace ondrel_frame::dtype

namespace ondrel_frame {
using dtype::DType;
}  // namespace ondrel_frame
