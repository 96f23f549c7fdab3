#pragma once
// Where in the source something happened: std::source_location where the
// compiler supports it. clang 14 lacks the builtin it rests on; there the
// older builtins stand in, which, written as default arguments, also name the
// caller's position (including when current() is itself the default argument
// of another function).
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>

namespace base {
using SourceLocation = std::source_location;
}  // namespace base

#else
#include <cstdint>

namespace base {

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          std::uint_least32_t line = __builtin_LINE(),
                                          std::uint_least32_t column = __builtin_COLUMN()) noexcept {
    return SourceLocation(file, function, line, column);
  }

  constexpr SourceLocation() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return column_; }

 private:
  constexpr SourceLocation(const char* file, const char* function, std::uint_least32_t line,
                           std::uint_least32_t column) noexcept
      : file_(file), function_(function), line_(line), column_(column) {}

  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
  std::uint_least32_t column_ = 0;
};

}  // namespace base
#endif
