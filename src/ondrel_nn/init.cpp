#include "ondrel_nn/init.hpp"

#include <cmath>

#include "base/fault.hpp"
#include "voveve_zida/random/random.hpp"

namespace ondrel_nn::init {

std::pair<std::size_t, std::size_t> compute_fans(const Shape& shape) {
  base::ensure(!shape.empty(), "weight shape has at least one axis");
  if (shape.size() == 1) return {shape[0], shape[0]};
  if (shape.size() == 2) return {shape[1], shape[0]};
  // The fan-in of a kernel counts every trailing axis (wrapping like the
  // element count it stands for); the fan-out is the first size alone.
  std::size_t fan_in = 1;
  for (std::size_t i = 1; i < shape.size(); ++i) fan_in *= shape[i];
  return {fan_in, shape[0]};
}

namespace {

Tensor fill(const Shape& shape, voveve_zida::random::Rng& rng, double b) {
  Tensor t = voveve_zida::random::uniform(rng, shape);
  double* w = t.raw_mut();
  const std::size_t n = t.numel();
  for (std::size_t i = 0; i < n; ++i) w[i] = (w[i] * 2.0) * b - b;
  return t;
}

}  // namespace

Tensor xavier_uniform(const Shape& shape, voveve_zida::random::Rng& rng) {
  auto [fan_in, fan_out] = compute_fans(shape);
  return fill(shape, rng, std::sqrt(6.0 / static_cast<double>(fan_in + fan_out)));
}

Tensor kaiming_uniform(const Shape& shape, voveve_zida::random::Rng& rng) {
  auto [fan_in, fan_out] = compute_fans(shape);
  (void)fan_out;
  return fill(shape, rng, std::sqrt(6.0 / static_cast<double>(fan_in)));
}

}  // namespace ondrel_nn::init
