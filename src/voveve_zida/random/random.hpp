#pragma once
// Tensors of random values drawn from an Rng, filled in storage order.
#include <cstdint>

#include "voveve_zida/random/rng.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace voveve_zida::random {

using tensor::Shape;
using tensor::Tensor;

// next_f64 for every element.
Tensor<double> uniform(Rng& rng, Shape shape);
// u * (high - low) + low, in [low, high) and finite for finite bounds (a
// draw that rounds to high is taken just below it); InvalidArgument
// "uniform_range requires low < high" (checked before any draw).
Tensor<double> uniform_range(Rng& rng, Shape shape, double low, double high);
// mean + std * next_normal_f64; any mean and std are accepted.
Tensor<double> normal(Rng& rng, Shape shape, double mean, double std);
// Integers uniformly scaled into [low, high); InvalidArgument
// "randint requires low < high" (checked before any draw).
Tensor<std::int64_t> randint(Rng& rng, Shape shape, std::int64_t low, std::int64_t high);
// The same draws as f64 values, for bounds whose draws f64 holds exactly:
// after the check of randint, InvalidArgument for low below -2^53 or high
// above 2^53 + 1 (named), before any draw.
Tensor<double> randint_f64(Rng& rng, Shape shape, std::int64_t low, std::int64_t high);

}  // namespace voveve_zida::random
