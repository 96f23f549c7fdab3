#pragma once
// The value encodings of ORC column streams: byte run-length encoding,
// booleans packed on top of it, integer run-length encoding version 1
// (signed values zigzag-mapped), and the splitting of a string blob by a list
// of lengths. Decoders return at most n values; they stop without an error
// where the bytes end, so callers compare counts where it matters. Nothing is
// allocated from n beyond what the bytes can produce.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ondrel_frame/series/string.hpp"

namespace ondrel_io::orc {

std::vector<std::uint8_t> decode_byte_rle(std::span<const std::uint8_t> bytes, std::uint64_t n);
void encode_byte_rle(std::string& out, std::span<const std::uint8_t> values);

// Truth values as bytes 0 and 1; any non-zero byte is true when encoding.
std::vector<std::uint8_t> decode_booleans(std::span<const std::uint8_t> bytes, std::uint64_t n);
void encode_booleans(std::string& out, std::span<const std::uint8_t> values);

std::vector<std::int64_t> decode_int_rle_v1(std::span<const std::uint8_t> bytes, std::uint64_t n, bool is_signed);
void encode_int_rle_v1(std::string& out, std::span<const std::int64_t> values, bool is_signed);

// One string per length, cut from the blob in order (bytes after the last
// are ignored); invalid UTF-8 is replaced by U+FFFD. Throws IoError Format
// "string dictionary: unexpected end of data" when a length runs past the blob.
ondrel_frame::series::StringData decode_string_dictionary(std::span<const std::uint8_t> blob,
                                                         std::span<const std::int64_t> lengths);

}  // namespace ondrel_io::orc
