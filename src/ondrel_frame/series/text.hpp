#pragma once
// Texts shared by the whole table model: the cell text of a value and the
// strict number syntax that cell texts are read back with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel_frame::series::text {

// Cell text: integers in plain decimal; floats positional with the shortest
// digits that read back as the same value of their own width, no point for an
// integral value ("1", "2.5", "0.00000015"), "NaN", "inf", "-inf", "-0".
void append_display(std::string& out, double v);
void append_display(std::string& out, float v);
void append_display(std::string& out, std::int64_t v);
void append_display(std::string& out, std::uint64_t v);
template <class T>
std::string display(T v) {
  std::string s;
  if constexpr (std::is_floating_point_v<T>) {
    append_display(s, v);
  } else if constexpr (std::is_signed_v<T>) {
    append_display(s, static_cast<std::int64_t>(v));
  } else {
    append_display(s, static_cast<std::uint64_t>(v));
  }
  return s;
}

// Strict number syntax: the whole text is an optional sign followed either by
// digits with at most one decimal point (at least one digit) and an optional
// exponent (e or E, optional sign, at least one digit), or by inf, infinity or
// nan in any letter case. No spaces. The value is the nearest double.
std::optional<double> parse_number(std::string_view s) noexcept;

}  // namespace ondrel_frame::series::text
