#pragma once
// The texts that select modes and wavelets are compared ignoring case. Full
// Unicode lower-casing maps only two non-ASCII characters onto ASCII letters
// (the Kelvin sign onto k, the dotted capital I onto i with a combining dot),
// neither of which can complete an accepted name, so ASCII folding accepts
// exactly the same texts.
#include <cstddef>
#include <string_view>

namespace ondrel_signal::internal {

inline bool equals_ignoring_case(std::string_view s, std::string_view lower) noexcept {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace ondrel_signal::internal
