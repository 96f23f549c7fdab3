#pragma once
// Colour quantisation for the GIF frames.
#include <array>
#include <cstdint>
#include <vector>

namespace varodo_duz::animation::quantize {

using Rgb = std::array<std::uint8_t, 3>;

// One colour per box, in box order: each channel's mean over the box's
// pixels rounded down; black for a box without pixels.
std::vector<Rgb> mean_box_colors(const std::vector<std::vector<Rgb>>& boxes);

}  // namespace varodo_duz::animation::quantize
