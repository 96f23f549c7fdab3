#include "ondrel_frame/dtype.hpp"

#include <array>

namespace ondrel_frame::dtype {
namespace {

struct Names {
  std::string_view display;
  std::string_view debug;
};

constexpr std::array<Names, 14> kNames{{
    {"f64", "F64"},
    {"f32", "F32"},
    {"i64", "I64"},
    {"i32", "I32"},
    {"i16", "I16"},
    {"i8", "I8"},
    {"u64", "U64"},
    {"u32", "U32"},
    {"u16", "U16"},
    {"u8", "U8"},
    {"bool", "Bool"},
    {"str", "Str"},
    {"categorical", "Categorical"},
    {"datetime", "DateTime"},
}};

// A DType can only hold an out-of-range value through a bad cast; answer with
// an empty name rather than reading past the table.
const Names* lookup(DType t) noexcept {
  const auto i = static_cast<std::size_t>(t);
  return i < kNames.size() ? &kNames[i] : nullptr;
}

}  // namespace

std::string_view display_name(DType t) noexcept {
  const Names* n = lookup(t);
  return n ? n->display : std::string_view{};
}

std::string_view debug_name(DType t) noexcept {
  const Names* n = lookup(t);
  return n ? n->debug : std::string_view{};
}

}  // namespace ondrel_frame::dtype
