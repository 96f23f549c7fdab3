#pragma once
// The structural texts of error values, built one way for every library:
// a bare `Variant`, `Variant { name: value, ... }`, or `Variant(inner)`, with
// strings in the quoted form of base/escape.hpp.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base::debug_text {

// `Variant` and its named fields in order; a variant without fields stays bare.
class Fields {
 public:
  explicit Fields(std::string_view variant) : text_(variant) {}

  // The value as it stands, already rendered.
  Fields& raw(std::string_view name, std::string_view value);
  Fields& quoted(std::string_view name, std::string_view value);
  Fields& number(std::string_view name, std::uint64_t value);
  Fields& signed_number(std::string_view name, std::int64_t value);
  // `[1, 2, 3]`.
  Fields& numbers(std::string_view name, std::span<const std::size_t> values);

  std::string str() const&;
  std::string str() &&;

 private:
  void open(std::string_view name);

  std::string text_;
  bool fields_ = false;
};

// `Variant(inner)`, the inner value rendered by its own structural text.
std::string wrapped(std::string_view variant, std::string_view inner);
// `Variant("text")`.
std::string wrapped_quoted(std::string_view variant, std::string_view text);

}  // namespace base::debug_text
