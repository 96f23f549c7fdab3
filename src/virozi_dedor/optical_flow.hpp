#pragma once
// Dense Lucas-Kanade flow between two frames: per pixel, the 2 × 2 least
// squares system of the gradients summed over a square window clipped at the
// border.
#include <cstdint>
#include <vector>

#include "virozi_dedor/image.hpp"

namespace virozi_dedor::optical_flow {

using image::f32;

struct OpticalFlowResult {
  std::vector<std::vector<double>> flow_x, flow_y;  // [row][col], pixels per frame
  std::uint64_t width, height;
};

// Each frame is reduced to grey on its own; sizes must agree; window_size odd ≥ 3.
OpticalFlowResult lucas_kanade(const Image<f32>& prev, const Image<f32>& next, std::uint64_t window_size);

}  // namespace virozi_dedor::optical_flow
