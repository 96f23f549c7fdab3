#pragma once
// Colour quantisation for the GIF frames.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace varodo_duz::animation::quantize {

using Rgb = std::array<std::uint8_t, 3>;

// One colour per box, in box order: each channel's mean over the box's
// pixels rounded down; black for a box without pixels.
std::vector<Rgb> mean_box_colors(const std::vector<std::vector<Rgb>>& boxes);

// An image reduced to a palette and one palette index per pixel.
struct QuantizedImage {
  std::vector<Rgb> palette;  // never empty
  std::vector<std::uint8_t> indices;
  // The black entry after the opaque colours that every pixel with alpha
  // below 128 maps to; present when there is such a pixel.
  std::optional<std::uint8_t> transparent;
};

// Median cut of RGBA bytes (four per pixel; a trailing partial pixel is
// ignored) to at most min(max_colors, 256) entries, the transparent entry
// included. Boxes split at the median of their widest channel; the palette is
// each final box's mean colour, and every opaque pixel takes the nearest entry
// (lowest index on ties).
QuantizedImage median_cut(std::span<const std::uint8_t> rgba, std::uint64_t max_colors);

}  // namespace varodo_duz::animation::quantize
