#pragma once
// Data sets hand out training samples one at a time. TensorDataset pairs a
// feature tensor with a target tensor row by row: sample i is each tensor's
// sub-tensor at index i of its first axis.
#include <cstddef>
#include <utility>

#include "ondrel_nn/variable.hpp"

namespace ondrel_nn::data {

using variable::Tensor;

// An indexed collection of (features, target) samples.
template <class D>
concept Dataset = requires(const D& d, std::size_t i) {
  { d.get(i) } -> std::same_as<std::pair<Tensor, Tensor>>;
  { d.len() } -> std::same_as<std::size_t>;
};

class TensorDataset {
 public:
  // Both tensors need a first axis of the same size (ShapeMismatch otherwise;
  // a tensor without axes is refused with expected [0] and got []).
  TensorDataset(Tensor x, Tensor y);

  std::size_t len() const noexcept { return len_; }
  // Copies of sample index; IndexOutOfBounds when index >= len.
  std::pair<Tensor, Tensor> get(std::size_t index) const;

 private:
  Tensor x_;
  Tensor y_;
  std::size_t len_;
};

}  // namespace ondrel_nn::data
