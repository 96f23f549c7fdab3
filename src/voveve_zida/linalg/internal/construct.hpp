#pragma once
// Wraps a buffer whose length matches its shape by construction; a mismatch
// is an internal fault carrying the caller's message.
#include <utility>
#include <vector>

#include "base/fault.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace voveve_zida::linalg::detail {

template <class T>
tensor::Tensor<T> by_construction(std::vector<T> data, tensor::Shape shape, const char* message) {
  try {
    return tensor::Tensor<T>::from_vec(std::move(data), std::move(shape));
  } catch (const error::CoreError&) {
    base::fault(message);
  }
}

}  // namespace voveve_zida::linalg::detail
