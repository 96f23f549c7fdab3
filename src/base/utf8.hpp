#pragma once
// Text from bytes of unknown origin: file headers and archive member names.
#include <string>
#include <string_view>

namespace base::utf8 {

// `bytes` as well-formed UTF-8: each maximal ill-formed subpart (the longest
// prefix of a sequence that could still have become valid, or one byte) is
// replaced by U+FFFD, and everything else is kept as it stands.
std::string lossy(std::string_view bytes);

}  // namespace base::utf8
