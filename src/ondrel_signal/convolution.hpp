#pragma once
// Linear convolution and cross-correlation of two 1-D signals by direct
// summation: every output element is summed in increasing order of the index
// into the first signal, starting from 0.0. No transform is used.
#include <optional>
#include <string_view>

#include "ondrel_signal/samples.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_signal::convolution {

using voveve_zida::Tensor;

enum class ConvolveMode {
  Full,   // all n + m - 1 outputs
  Same,   // n outputs from index (m - 1) / 2: the length of the first signal
  Valid,  // outputs min(n, m) - 1 up to max(n, m), whichever signal is longer
};

// "full", "same" or "valid" in any case; nothing for any other name.
std::optional<ConvolveMode> convolve_mode_named(std::string_view name) noexcept;

// EmptyInput when either signal is empty.
Tensor<double> convolve(Samples a, Samples b, ConvolveMode mode);
Tensor<double> convolve(const Tensor<double>& a, const Tensor<double>& b, ConvolveMode mode);
// convolve(a, reversed b): full index k is the correlation at lag k - (m - 1).
Tensor<double> correlate(Samples a, Samples b, ConvolveMode mode);
Tensor<double> correlate(const Tensor<double>& a, const Tensor<double>& b, ConvolveMode mode);

}  // namespace ondrel_signal::convolution
