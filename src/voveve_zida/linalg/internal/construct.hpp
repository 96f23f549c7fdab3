#pragma once
// Wraps a buffer whose length matches its shape by construction; a mismatch
// is an internal fault carrying the caller's message.
#include <utility>
#include <vector>

#include "base/fault.hpp"
#include "voveve_zida/tensor/convert.hpp"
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

// Element count of a rows×cols result or work array. A count past 64 bits
// is an invalid shape; one that fits but cannot be allocated is left to the
// allocator to refuse.
inline std::size_t checked_size(std::size_t rows, std::size_t cols) {
  const auto count = tensor::checked_mul(rows, cols);
  if (!count) throw error::CoreError::invalid_shape({rows, cols}, "element count overflows 64 bits");
  return *count;
}

}  // namespace voveve_zida::linalg::detail
