#pragma once
// Decimal text of an integer, appended without a temporary string: counts,
// sizes and indices in error texts and in the writers of text formats.
#include <charconv>
#include <cstdint>
#include <string>

namespace base::int_text {

inline void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];  // 20 digits hold any 64-bit value
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

inline void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace base::int_text
