#include "varodo_duz/animation/animation.hpp"

#include "varodo_duz/animation/gif.hpp"
#include "varodo_duz/backend/bitmap.hpp"
#include "varodo_duz/error.hpp"
#include "varodo_duz/internal/write_file.hpp"

namespace varodo_duz::animation {

namespace {

constexpr std::uint32_t kMaxSide = 65535;
constexpr std::uint16_t kMsPerCentisecond = 10;
const char kSideRange[] = "must be between 1 and 65535";

}  // namespace

Animation Animation::add_frame(std::vector<Element> elements, std::uint16_t delay_ms) && {
  frames.push_back(AnimFrame{std::move(elements), delay_ms});
  return std::move(*this);
}

std::vector<std::uint8_t> Animation::to_gif() const {
  if (frames.empty()) throw error::VizError::no_frames();
  if (width == 0 || width > kMaxSide) throw error::VizError::invalid_parameter("width", kSideRange);
  if (height == 0 || height > kMaxSide) throw error::VizError::invalid_parameter("height", kSideRange);
  const backend::BitmapBackend painter{Color{255, 255, 255, 255}};
  std::vector<gif::GifFrame> rasters;
  rasters.reserve(frames.size());
  for (const AnimFrame& f : frames)
    rasters.push_back(gif::GifFrame{painter.render_rgba(f.elements, width, height),
                                    static_cast<std::uint16_t>(f.delay_ms / kMsPerCentisecond)});
  return gif::GifEncoder{static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)}.encode(rasters,
                                                                                                      loop_count);
}

void Animation::save_gif(const std::string& path) const {
  const std::vector<std::uint8_t> bytes = to_gif();
  internal::write_file(path, bytes);
}

}  // namespace varodo_duz::animation
