#pragma once
// Case folding of ASCII letters only, for the fixed ASCII names that select
// options. Full Unicode lower-casing maps only two non-ASCII characters onto
// ASCII letters (the Kelvin sign onto k, the dotted capital I onto i with a
// combining dot), and the names that fold this way cannot be completed by
// either, so for them ASCII folding accepts exactly the same texts.
#include <cstddef>
#include <string>
#include <string_view>

namespace base::ascii {

constexpr char to_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with A-Z lowered; every other byte as it is.
inline std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

// Whether s lowered equals `lower` (already lower case).
constexpr bool equals_nocase(std::string_view s, std::string_view lower) noexcept {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (to_lower(s[i]) != lower[i]) return false;
  return true;
}

}  // namespace base::ascii
