#pragma once
// The seeded generator of the whole system: xoshiro256** with its state
// filled by SplitMix64, uniform doubles from the top 53 bits, and standard
// normals by Box-Muller with the second deviate kept for the next request.
// The same seed gives the same sequence on every platform.
#include <cstdint>
#include <optional>
#include <utility>

namespace voveve_zida::random {

// The seed used wherever a caller may leave the seed out.
inline constexpr std::uint64_t default_seed = 42;

class Rng {
 public:
  explicit Rng(std::uint64_t seed) { seed_with(seed); }

  // Restarts the generator exactly as a new one built from seed (the kept normal is dropped).
  void seed(std::uint64_t seed) { seed_with(seed); }

  std::uint64_t next_u64() noexcept {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // Uniform in [0, 1): the top 53 bits times 2^-53.
  double next_f64() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

  // Standard normal deviate.
  double next_normal_f64();
  // A fresh Box-Muller pair (the value next_normal_f64 returns, then the one it
  // keeps), drawn without touching the kept normal. Bulk draws use it to skip
  // the keeping step; mixed with next_normal_f64 it must only follow an even
  // number of normals.
  std::pair<double, double> next_normal_pair();

  const std::uint64_t (&state() const noexcept)[4] { return s_; }
  const std::optional<double>& spare_normal() const noexcept { return spare_; }

 private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept {
    return (x << k) | (x >> (64 - k));
  }
  void seed_with(std::uint64_t seed) noexcept;

  std::uint64_t s_[4];
  std::optional<double> spare_;
};

}  // namespace voveve_zida::random
