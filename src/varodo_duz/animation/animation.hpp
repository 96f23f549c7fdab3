#pragma once
// Animations: frames of drawing elements exported as a looping GIF.
#include <cstdint>
#include <string>
#include <vector>

#include "varodo_duz/element.hpp"

namespace varodo_duz::animation {

struct AnimFrame {
  std::vector<Element> elements;  // drawn on opaque white
  std::uint16_t delay_ms = 0;
};

struct Animation {
  std::vector<AnimFrame> frames;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t loop_count = 0;  // 0 loops for ever

  Animation(std::uint32_t w, std::uint32_t h) : width(w), height(h) {}

  Animation add_frame(std::vector<Element> elements, std::uint16_t delay_ms) &&;

  // The GIF file: every frame rendered on white, its delay in whole
  // hundredths of a second (the remainder dropped). Throws VizError::NoFrames
  // without frames, then InvalidParameter for a width or height of 0 or above
  // 65535, which the file's 16-bit sizes cannot hold.
  std::vector<std::uint8_t> to_gif() const;
  // to_gif written to `path` (created or truncated); VizError::IoError when
  // the file cannot be written, nothing written when to_gif throws.
  void save_gif(const std::string& path) const;
};

}  // namespace varodo_duz::animation
