#pragma once
// Narrowing a double to a float without undefined behaviour: C++ leaves the
// conversion of a finite value beyond float's range undefined, so the overflow
// is decided here the way IEEE 754 rounds it (and numpy's float32() gives).
#include <limits>

namespace base {

// Nearest float of a double, ties to even; finite magnitudes that round past
// the largest float become infinities; NaN stays NaN.
constexpr float narrow_to_f32(double x) noexcept {
  constexpr float max = std::numeric_limits<float>::max();
  // Halfway between the largest float and 2^128: from here on, rounding to
  // nearest (ties to even, and the largest float's last bit is odd) overflows.
  constexpr double overflow = 0x1.ffffffp127;
  if (x >= overflow) return std::numeric_limits<float>::infinity();
  if (x <= -overflow) return -std::numeric_limits<float>::infinity();
  if (x > static_cast<double>(max)) return max;
  if (x < -static_cast<double>(max)) return -max;
  return static_cast<float>(x);  // in range or NaN: IEEE round to nearest
}

}  // namespace base
