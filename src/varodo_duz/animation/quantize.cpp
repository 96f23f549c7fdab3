#include "varodo_duz/animation/quantize.hpp"

namespace varodo_duz::animation::quantize {

std::vector<Rgb> mean_box_colors(const std::vector<std::vector<Rgb>>& boxes) {
  std::vector<Rgb> out(boxes.size(), Rgb{0, 0, 0});
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    const auto& box = boxes[b];
    if (box.empty()) continue;
    std::uint64_t sum[3] = {0, 0, 0};
    for (const Rgb& p : box)
      for (int c = 0; c < 3; ++c) sum[c] += p[c];
    for (int c = 0; c < 3; ++c) out[b][c] = static_cast<std::uint8_t>(sum[c] / box.size());
  }
  return out;
}

}  // namespace varodo_duz::animation::quantize
