#include "varodo_duz/animation/animation.hpp"

#include <string>

#include "base/cancel.hpp"
#include "base/memory.hpp"

#include "varodo_duz/animation/gif.hpp"
#include "varodo_duz/backend/bitmap.hpp"
#include "varodo_duz/error.hpp"
#include "varodo_duz/internal/write_file.hpp"

namespace varodo_duz::animation {

namespace {

constexpr std::uint32_t kMaxSide = 65535;
constexpr std::uint16_t kMsPerCentisecond = 10;
const char kSideRange[] = "must be between 1 and 65535";
// The working memory of one frame per pixel: four bytes of raster, three of
// opaque colours and three of a sorted copy while the quantizer cuts, one of
// index, up to two of codes and their sub-blocks.
constexpr std::uint64_t kFrameBytesPerPixel = 16;

}  // namespace

Animation Animation::add_frame(std::vector<Element> elements, std::uint16_t delay_ms) && {
  frames.push_back(AnimFrame{std::move(elements), delay_ms});
  return std::move(*this);
}

std::vector<std::uint8_t> Animation::to_gif() const {
  if (frames.empty()) throw error::VizError::no_frames();
  if (width == 0 || width > kMaxSide) throw error::VizError::invalid_parameter("width", kSideRange);
  if (height == 0 || height > kMaxSide) throw error::VizError::invalid_parameter("height", kSideRange);
  // One frame at a time: its raster, the quantizer's copies and sorted boxes,
  // its indices and its LZW codes, asked for before the first is drawn.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  base::require_memory(base::bytes_for(pixels, kFrameBytesPerPixel),
                       "a GIF frame of " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
  const backend::BitmapBackend painter{Color{255, 255, 255, 255}};
  const gif::GifEncoder encoder{static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
  const auto raster = [&](const AnimFrame& f) {
    return gif::GifFrame{painter.render_rgba(f.elements, width, height),
                         static_cast<std::uint16_t>(f.delay_ms / kMsPerCentisecond)};
  };
  std::vector<std::uint8_t> out;
  gif::GifFrame frame = raster(frames[0]);
  encoder.begin(out, &frame.rgba, loop_count);
  for (std::size_t i = 0;;) {
    encoder.add(out, frame);
    if (++i == frames.size()) break;
    base::check_cancel();
    // The file grows by at most about a byte and a half per pixel a frame.
    base::require_memory(base::bytes_plus(out.size(), base::bytes_plus(base::bytes_for(pixels, kFrameBytesPerPixel),
                                                                       base::bytes_for(pixels, 2))),
                         "a GIF of " + std::to_string(i + 1) + " frames of " + std::to_string(width) + " x " +
                             std::to_string(height) + " pixels");
    frame = raster(frames[i]);
  }
  gif::GifEncoder::finish(out);
  return out;
}

void Animation::save_gif(const std::string& path) const {
  const std::vector<std::uint8_t> bytes = to_gif();
  internal::write_file(path, bytes);
}

}  // namespace varodo_duz::animation
