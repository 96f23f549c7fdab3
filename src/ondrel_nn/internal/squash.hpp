#pragma once
// tanh and the logistic function through one exponential each, shared by the
// recurrent layers and the ONNX executor so both give the same bits.
#include <cmath>

namespace ondrel_nn::squash {

// (e^{2v} - 1) / (e^{2v} + 1). Beyond v of about 354.9 the exponential is
// +inf and the quotient would be NaN; the limit 1 is returned there. Very
// negative v gives e^{2v} = 0 and so -1 exactly.
template <class T>
T tanh_of(T v) {
  const T e = std::exp(v + v);
  if (std::isinf(e)) return T(1);
  return (e - T(1)) / (e + T(1));
}

// 1 / (e^{-v} + 1): a very negative v gives 1 / inf = 0 exactly.
template <class T>
T sigmoid_of(T v) {
  return T(1) / (std::exp(-v) + T(1));
}

}  // namespace ondrel_nn::squash
