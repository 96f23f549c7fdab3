#pragma once
// The variable-width LZW code stream of a GIF image's colour indices.
#include <cstdint>
#include <span>
#include <vector>

namespace varodo_duz::animation::lzw {

// The raw code stream (no sub-block framing) of `indices` at the minimum code
// size `min_code_size` (2 to 8); codes are packed least significant bit first.
// Every index must be below 2^min_code_size; a larger one is masked to fit, so
// the stream always decodes.
std::vector<std::uint8_t> lzw_encode(std::uint8_t min_code_size, std::span<const std::uint8_t> indices);

}  // namespace varodo_duz::animation::lzw
