#include "voveve_zida/random/random.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "voveve_zida/tensor/buffer.hpp"

namespace voveve_zida::random {

namespace {

// Every generator function draws exactly count values into one allocation.
template <class T, class Draw>
Tensor<T> fill(Shape shape, Draw&& draw) {
  const std::size_t count = tensor::element_count(shape);
  std::vector<T> data = tensor::buffer::filled<T>(count, [&](std::size_t, T* dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = draw();
  });
  return Tensor<T>::from_vec_or_fault(std::move(data), std::move(shape));
}

}  // namespace

Tensor<double> uniform(Rng& rng, Shape shape) {
  return fill<double>(std::move(shape), [&] { return rng.next_f64(); });
}

Tensor<double> uniform_range(Rng& rng, Shape shape, double low, double high) {
  if (low >= high) throw CoreError::invalid_argument("uniform_range requires low < high");
  const double range = high - low;
  // The rounded sum can reach high itself (low 1, high 2 and u = 1 - 2^-53);
  // such a draw becomes the largest double below high. Every other draw
  // keeps its bits.
  const double top = std::isfinite(high) ? std::nextafter(high, low) : high;
  if (std::isinf(range) && std::isfinite(low) && std::isfinite(high)) {
    // Finite bounds whose distance overflows (opposite signs, near the ends
    // of the double range): the same formula on the halved bounds, where it
    // fits, then doubled. Halving and doubling are exact at these magnitudes.
    const double half_range = high / 2.0 - low / 2.0, half_low = low / 2.0;
    return fill<double>(std::move(shape),
                        [&] { return std::min(2.0 * (rng.next_f64() * half_range + half_low), top); });
  }
  return fill<double>(std::move(shape), [&] { return std::min(rng.next_f64() * range + low, top); });
}

Tensor<double> normal(Rng& rng, Shape shape, double mean, double std) {
  return fill<double>(std::move(shape), [&] { return mean + std * rng.next_normal_f64(); });
}

Tensor<std::int64_t> randint(Rng& rng, Shape shape, std::int64_t low, std::int64_t high) {
  if (high <= low) throw CoreError::invalid_argument("randint requires low < high");
  // The span is taken in unsigned 64-bit: with high > low it always fits, so
  // even [-2^63, 2^63 - 1) draws over the whole interval.
  const std::uint64_t range = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  const double range_f = static_cast<double>(range);
  return fill<std::int64_t>(std::move(shape), [&] {
    std::uint64_t k = tensor::convert<std::uint64_t>(range_f * rng.next_f64());
    if (k > range - 1) k = range - 1;  // the product may round up to range
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + k);
  });
}

Tensor<double> randint_f64(Rng& rng, Shape shape, std::int64_t low, std::int64_t high) {
  if (high <= low) throw CoreError::invalid_argument("randint requires low < high");
  // Every draw lies in [low, high - 1]; f64 holds each such integer exactly
  // only while both ends are within 2^53 of zero.
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  if (low < -kExact)
    throw CoreError::invalid_argument("randint draws are f64, exact only within ±2^53: low " + std::to_string(low) +
                                      " is below -2^53");
  if (high - 1 > kExact)
    throw CoreError::invalid_argument("randint draws are f64, exact only within ±2^53: high " + std::to_string(high) +
                                      " is above 2^53 + 1");
  return randint(rng, std::move(shape), low, high).cast<double>();
}

}  // namespace voveve_zida::random
