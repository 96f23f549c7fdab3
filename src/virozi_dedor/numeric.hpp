#pragma once
// Arithmetic helpers every image routine shares: checked sizes and the one
// saturating float-to-integer conversion.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace virozi_dedor::numeric {

// a × b, or nothing when the product does not fit in 64 bits.
inline std::optional<std::size_t> mul(std::size_t a, std::size_t b) noexcept {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<std::size_t> add(std::size_t a, std::size_t b) noexcept {
  std::size_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The float truncated toward zero and clamped to I's range; NaN gives 0.
template <class I, class F>
  requires(std::is_integral_v<I> && std::is_floating_point_v<F>)
I saturate_cast(F x) noexcept {
  if (x != x) return 0;
  constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
  // The largest value a float can hold that is below 2^bits (so that the
  // conversion of an in-range value is defined).
  constexpr F hi_excl = static_cast<F>(std::numeric_limits<I>::max()) + F(1) == static_cast<F>(std::numeric_limits<I>::max())
                            ? static_cast<F>(std::numeric_limits<I>::max())
                            : static_cast<F>(std::numeric_limits<I>::max()) + F(1);
  if (x <= lo) return std::numeric_limits<I>::min();
  if (x >= hi_excl) return std::numeric_limits<I>::max();
  return static_cast<I>(x);
}

}  // namespace virozi_dedor::numeric
