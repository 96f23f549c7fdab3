/*
 * Builds tapering windows by sampling a formula at the indices 0 to n - 1. Each public function
 * supplies only its formula, and symmetric deals with the lengths 0 and 1 and passes the index and
 * the divisor n - 1 as doubles.
 */
#include "ondrel_signal/window.hpp"

#include <cmath>
#include <vector>

#include "ondrel_signal/error.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_signal::window {

namespace {

// The angles are i·2π/(n − 1) (and i·4π/(n − 1)) with the product taken
// first, so that every sample is the same expression of its index.
constexpr double kTwoPi = 6.283185307179586;
constexpr double kFourPi = 12.566370614359172;

template <class Value>
Tensor<double> symmetric(std::size_t n, Value value) {
  if (n == 0) throw SignalError::invalid_parameter("n", "window length must be > 0");
  // Has to come before the formulas: with n = 1 the divisor is 0 and they would compute 0 / 0, a
  // NaN.
  if (n == 1) return Tensor<double>::from_vec_or_fault({1.0}, {1});
  const double denom = static_cast<double>(n - 1);
  std::vector<double> out = voveve_zida::tensor::buffer::generated<double>(
      n, [&](std::size_t i) { return value(static_cast<double>(i), denom); });
  return Tensor<double>::from_vec_or_fault(std::move(out), {n});
}

}  // namespace

Tensor<double> hann(std::size_t n) {
  return symmetric(n, [](double i, double d) { return (1.0 - std::cos(i * kTwoPi / d)) * 0.5; });
}

Tensor<double> hamming(std::size_t n) {
  return symmetric(n, [](double i, double d) { return std::cos(i * kTwoPi / d) * -0.46 + 0.54; });
}

Tensor<double> blackman(std::size_t n) {
  return symmetric(n, [](double i, double d) {
    return (std::cos(i * kTwoPi / d) * -0.5 + 0.42) + std::cos(i * kFourPi / d) * 0.08;
  });
}

Tensor<double> bartlett(std::size_t n) {
  return symmetric(n, [](double i, double d) {
    // The centre index, fractional for even n: n = 4 gives m = 1.5 and the values 0, 2/3, 2/3, 0.
    const double m = d * 0.5;
    return 1.0 - std::fabs((i - m) / m);
  });
}

}  // namespace ondrel_signal::window
