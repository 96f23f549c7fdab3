#pragma once
// Weight initialisers: seeded uniform values in [-b, b). Both draw one uniform
// value u per element in row-major order from the caller's generator and store
// w = (u * 2.0) * b - b, evaluated in that order; nothing else is drawn.
#include <cstddef>
#include <utility>

#include "ondrel_nn/variable.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_nn::init {

using variable::Shape;
using variable::Tensor;

// (fan_in, fan_out): [n] -> (n, n); [a, b] -> (b, a); [a, b, c, ...] ->
// (b * c * ..., a). An empty shape is an internal fault.
std::pair<std::size_t, std::size_t> compute_fans(const Shape& shape);

// b = sqrt(6 / (fan_in + fan_out)), the fans added as integers.
Tensor xavier_uniform(const Shape& shape, voveve_zida::random::Rng& rng);
// b = sqrt(6 / fan_in).
Tensor kaiming_uniform(const Shape& shape, voveve_zida::random::Rng& rng);

}  // namespace ondrel_nn::init
