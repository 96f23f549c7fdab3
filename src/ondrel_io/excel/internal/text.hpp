#pragma once
// Character conversions the workbook readers share.
#include <cstddef>
#include <cstdint>
#include <string>

namespace ondrel_io::excel::internal {

// Appends `cp` as UTF-8; a surrogate or a value past U+10FFFF becomes U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// Appends `units` UTF-16 little-endian code units from `p` as UTF-8; a lone
// surrogate becomes U+FFFD.
void append_utf16le(std::string& out, const std::uint8_t* p, std::size_t units);

// Appends `n` bytes of Latin-1 (the compressed form of the binary formats'
// strings, each byte a code point below U+0100) as UTF-8.
void append_latin1(std::string& out, const std::uint8_t* p, std::size_t n);

}  // namespace ondrel_io::excel::internal
