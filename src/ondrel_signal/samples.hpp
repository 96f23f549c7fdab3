#pragma once
// A borrowed 1-D signal: the samples of a one-dimensional tensor, or any
// contiguous run of doubles a caller already holds (so that a signal need not
// be copied into a tensor to be read). Every operation of the library takes
// its signals in this form; the tensor forms check the number of axes first.
#include <span>
#include <string_view>

#include "ondrel_signal/error.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_signal {

using Samples = std::span<const double>;

// The samples of a one-axis tensor; InvalidParameter {name, reason} for any
// other number of axes.
inline Samples one_axis(const voveve_zida::Tensor<double>& t, std::string_view name, std::string_view reason) {
  if (t.ndim() != 1) throw SignalError::invalid_parameter(name, reason);
  return t.as_slice();
}

}  // namespace ondrel_signal
