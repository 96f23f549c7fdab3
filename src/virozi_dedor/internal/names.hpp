#pragma once
// Names of the library's options (resize methods, structuring elements) are
// matched in any case. Full Unicode lower-casing reaches these ASCII names
// only from ASCII letters (the Kelvin sign and dotted capital I fold to k and
// i plus a mark, which complete none of them), so ASCII folding accepts
// exactly the same texts.
#include <string>
#include <string_view>

namespace virozi_dedor::internal {

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace virozi_dedor::internal
