#pragma once
// The GIF89a container of a looping animation.
#include <cstdint>
#include <vector>

namespace varodo_duz::animation::gif {

struct GifFrame {
  std::vector<std::uint8_t> rgba;  // width * height pixels, four bytes each, row-major
  std::uint16_t delay_cs = 0;      // display time in hundredths of a second
};

struct GifEncoder {
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  // The whole file: header, global table (from the first frame), the looping
  // extension, then per frame a control extension (disposal 2), a full-screen
  // image with its own table and its LZW data in sub-blocks, and the trailer.
  // A frame whose raster is shorter or longer than the screen is coded as
  // width * height indices all the same (missing pixels take index 0), so
  // the image data always agrees with the descriptor.
  std::vector<std::uint8_t> encode(const std::vector<GifFrame>& frames, std::uint16_t loop_count) const;

  // The same file a frame at a time, so that only one raster is held:
  // begin with the first frame's raster (for the global table; null without
  // frames), then every frame in order, then finish. `out` receives the bytes.
  void begin(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>* first_rgba,
             std::uint16_t loop_count) const;
  void add(std::vector<std::uint8_t>& out, const GifFrame& frame) const;
  static void finish(std::vector<std::uint8_t>& out);
};

}  // namespace varodo_duz::animation::gif
