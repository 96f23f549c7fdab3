#pragma once
// tanh and the logistic function, shared by the recurrent layers and the ONNX
// executor so both give the same bits.
#include <cmath>

namespace ondrel_nn::squash {

// The C library's tanh: correctly signed, ±1 in the limits, and v itself for
// tiny v, where the quotient of two exponentials, (e^{2v} - 1) / (e^{2v} + 1),
// cancels (relative error 1 at 2^-60).
template <class T>
T tanh_of(T v) {
  return std::tanh(v);
}

// 1 / (e^{-v} + 1): a very negative v gives 1 / inf = 0 exactly.
template <class T>
T sigmoid_of(T v) {
  return T(1) / (std::exp(-v) + T(1));
}

}  // namespace ondrel_nn::squash
