#pragma once
// Symmetric tapering windows of n samples (first and last value equal).
// n = 0 is refused with InvalidParameter {"n", "window length must be > 0"};
// n = 1 gives [1.0].
#include <cstddef>

#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_signal::window {

using voveve_zida::Tensor;

Tensor<double> hann(std::size_t n);
Tensor<double> hamming(std::size_t n);
Tensor<double> blackman(std::size_t n);
Tensor<double> bartlett(std::size_t n);

}  // namespace ondrel_signal::window
