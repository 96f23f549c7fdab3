#pragma once
// UTF-8 checks and repair for bytes of unknown origin: file contents, headers,
// archive member names and model tags.
#include <string>
#include <string_view>

namespace base::utf8 {

// `bytes` as well-formed UTF-8: each maximal ill-formed subpart (the longest
// prefix of a sequence that could still have become valid, or one byte) is
// replaced by U+FFFD, and everything else is kept as it stands.
std::string lossy(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool is_valid(std::string_view bytes) noexcept;

// Where `bytes` first stops being UTF-8, as the decoder reports it: "invalid
// utf-8 sequence of N bytes from index I" for an ill-formed subpart of N
// bytes, "incomplete utf-8 byte sequence from index I" for a sequence cut off
// by the end of the bytes; empty for well-formed input.
std::string error_description(std::string_view bytes);

}  // namespace base::utf8
