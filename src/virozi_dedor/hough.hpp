#pragma once
// Hough voting for straight lines and circles in a single-channel image: every
// non-zero pixel votes, and every cell reaching the threshold is reported,
// most votes first (equal votes keep their accumulator order).
#include <cstdint>
#include <vector>

#include "virozi_dedor/image.hpp"

namespace virozi_dedor::hough {

using image::u8;

struct Line {
  double rho, theta;
  std::uint64_t votes;
};
struct Circle {
  std::uint64_t center_row, center_col, radius, votes;
};

// rho = x·cos θ + y·sin θ, x the column; θ steps of theta_resolution from 0
// below π, rho bins of rho_resolution from −diagonal.
std::vector<Line> hough_lines(const Image<u8>& image, double rho_resolution, double theta_resolution,
                              std::uint64_t threshold);
// Centres voted from 72 directions, 5° apart, for each radius in turn.
std::vector<Circle> hough_circles(const Image<u8>& image, std::uint64_t min_radius, std::uint64_t max_radius,
                                  std::uint64_t threshold);

}  // namespace virozi_dedor::hough
