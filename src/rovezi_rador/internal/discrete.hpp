#pragma once
// Pieces the discrete distributions share.
#include <cmath>

namespace rovezi_rador::internal {

// How far from a whole number a value may be and still count as one (2^-52).
inline constexpr double kIntegerTolerance = 2.220446049250313e-16;

// k · ln(v), with a zero count contributing nothing even where ln v is -inf:
// the masses at the ends of a degenerate distribution (p = 0 or 1) are 1.
inline double xlogy(double k, double v) noexcept { return k == 0.0 ? 0.0 : k * std::log(v); }

}  // namespace rovezi_rador::internal
