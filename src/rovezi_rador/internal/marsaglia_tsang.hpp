#pragma once
// The acceptance loop of the Marsaglia–Tsang gamma sampler, shared by the
// gamma draws of several distributions. Each attempt draws one normal, then one
// uniform unless v <= 0; the normal cached by a Box–Muller pair carries over.
#include <cmath>

#include "voveve_zida/random/rng.hpp"

namespace rovezi_rador::internal {

// d·w for shape >= 1 (a draw at rate 1). A NaN shape would reject every
// attempt; it gives NaN without drawing.
inline double marsaglia_tsang(voveve_zida::random::Rng& rng, double shape) {
  if (std::isnan(shape)) return shape;
  const double d = shape - 0.3333333333333333;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    const double z = rng.next_normal_f64();
    const double v = 1.0 + c * z;
    if (v <= 0.0) continue;
    const double w = (v * v) * v;
    const double u = rng.next_f64();
    const double z2 = z * z;
    if (u < 1.0 + (-0.0331 * z2) * z2) return d * w;
    if (std::log(u) < 0.5 * z2 + d * ((1.0 - w) + std::log(w))) return d * w;
  }
}

}  // namespace rovezi_rador::internal
