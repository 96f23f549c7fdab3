#pragma once
// The pixel renderer of animation frames: whole pixels, no anti-aliasing,
// straight-alpha "over" blending and a built-in 5x7 font.
#include <cstdint>
#include <span>
#include <vector>

#include "varodo_duz/color.hpp"
#include "varodo_duz/element.hpp"

namespace varodo_duz::backend {

// RGBA bytes, row-major from the top-left corner, no row padding.
struct Framebuffer {
  std::vector<std::uint8_t> data;
  std::uint64_t width = 0;
  std::uint64_t height = 0;

  Framebuffer(std::uint64_t w, std::uint64_t h, Color background);
  // Writes or blends one pixel; a pixel outside the buffer is ignored.
  void set_pixel(std::uint64_t x, std::uint64_t y, Color c);
};

struct BitmapBackend {
  Color background{255, 255, 255, 255};

  // The elements drawn in list order over the background. Drawing is bounded
  // by the canvas: geometry far outside it is clipped to it, and elements
  // with a non-finite coordinate, radius, stroke width or font size are
  // skipped.
  std::vector<std::uint8_t> render_rgba(std::span<const Element> elements, std::uint32_t width,
                                        std::uint32_t height) const;
};

}  // namespace varodo_duz::backend
