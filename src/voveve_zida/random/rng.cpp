/*
 * Expands one seed into the four state words and turns pairs of uniform draws into pairs of
 * normals, one returned and one held in spare_.
 */
#include "voveve_zida/random/rng.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace voveve_zida::random {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// log(u1) must be finite: u1 = 0 is drawn again (as would be subnormals,
// which next_f64 never yields).
constexpr double kSmallestU1 = std::numeric_limits<double>::min();

}  // namespace

void Rng::seed_with(std::uint64_t seed) noexcept {
  constexpr std::uint64_t gamma = 0x9e3779b97f4a7c15ULL;
  // The mixing is one-to-one and its four inputs differ, so the words differ and the state cannot
  // be all zero, which the generator could never leave.
  for (std::uint64_t k = 1; k <= 4; ++k) {
    // The SplitMix64 output function.
    std::uint64_t z = seed + k * gamma;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    s_[k - 1] = z ^ (z >> 31);
  }
  spare_.reset();
}

std::pair<double, double> Rng::next_normal_pair() {
  double u1 = 0.0;
  double u2 = 0.0;
  // A rejected u1 discards its u2 too, so every attempt uses two draws.
  do {
    u1 = next_f64();
    u2 = next_f64();
  } while (!(u1 > kSmallestU1));
  const double radius = std::sqrt(std::log(u1) * -2.0);
  const double angle = u2 * kTwoPi;
  return {radius * std::cos(angle), radius * std::sin(angle)};
}

double Rng::next_normal_f64() {
  if (spare_) {
    const double v = *spare_;
    spare_.reset();
    return v;
  }
  const auto [first, second] = next_normal_pair();
  spare_ = second;
  return first;
}

}  // namespace voveve_zida::random
