#pragma once
// Element lists as monochrome Braille text, each character cell a 2 by 4
// block of dots.
#include <cstdint>
#include <string>

#include "varodo_duz/backend/renderer.hpp"

namespace varodo_duz::backend {

class TerminalBackend final : public Renderer {
 public:
  // The output size in character cells.
  TerminalBackend(std::uint64_t width, std::uint64_t height) : width_(width), height_(height) {}

  // Lines and polylines as integer lines, circles as outlines, stroked
  // rectangles as the outline of their dot box; fills and texts are not
  // drawn. Elements with a non-finite coordinate or size are skipped, as is
  // everything when the canvas-to-dot scale is not finite. Throws
  // VizError::InvalidParameter when the dot grid cannot be addressed.
  std::string render(std::span<const Element> elements, double width, double height) const override;

 private:
  std::uint64_t width_;
  std::uint64_t height_;
};

}  // namespace varodo_duz::backend
