#pragma once
// Hash maps and sets keyed by owned strings that are looked up by string_view,
// so that no token is copied to be hashed.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace ondrel_nlp::internal {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using StringMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using StringSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

}  // namespace ondrel_nlp::internal
