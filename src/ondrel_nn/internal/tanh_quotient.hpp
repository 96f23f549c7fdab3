#pragma once
// tanh(x) as (e^(2x) − 1) / (e^(2x) + 1) from one exponential of x + x, in the
// element type: shared by the ONNX Tanh operator and the recurrent cells so
// both give the same bits.
#include <cmath>

namespace ondrel_nn::internal {

template <class T>
T tanh_quotient(T x) {
  const T e = std::exp(x + x);
  // Once e^(2x) overflows the quotient is inf/inf; the true value is 1 by then
  // (x above ~354.9 in f64, ~44.4 in f32).
  if (std::isinf(e)) return T(1);
  return (e - T(1)) / (e + T(1));
}

}  // namespace ondrel_nn::internal
