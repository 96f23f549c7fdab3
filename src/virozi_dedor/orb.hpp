#pragma once
// Oriented FAST keypoints with 256-bit rotated intensity-test descriptors, at
// a single scale.
#include <array>
#include <cstdint>
#include <vector>

#include "virozi_dedor/image.hpp"

namespace virozi_dedor::orb {

using image::u8;

// The longest run of set flags walking the circle twice; 32 when all are set.
std::uint16_t max_contiguous(const std::array<bool, 16>& flags);

struct OrbFeature {
  std::array<u8, 32> descriptor;  // bit i is bit i % 8 of byte i / 8
  std::uint64_t row, col;
  double response;  // the FAST arc length
  double angle;     // intensity-centroid orientation, radians
};

struct OrbDetector {
  std::uint64_t n_features = 500;
  u8 fast_threshold = 20;

  // The strongest n_features FAST keypoints (stable by score), each described
  // when its 31 × 31 patch lies inside the image.
  std::vector<OrbFeature> detect_and_compute(const Image<u8>& image) const;
};

}  // namespace virozi_dedor::orb
