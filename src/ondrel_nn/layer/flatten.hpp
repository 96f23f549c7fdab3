#pragma once
// Folds every axis after the first into one: [batch, ...] -> [batch, features].
#include "ondrel_nn/layer/layer.hpp"

namespace ondrel_nn::layer::flatten {

class Flatten final : public Layer {
 public:
  // A 1-D input [n] gives [n, 1]. A 0-D input, or one of two or more axes whose
  // trailing axes hold no element: EmptyInput (a batch of 0 is accepted). The
  // gradient is reshaped back to the input's shape. Trailing sizes whose
  // product does not fit in 64 bits: base::MemoryLimit.
  Variable forward(const Variable& x) const override;
  std::vector<Variable> parameters() const override { return {}; }
};

}  // namespace ondrel_nn::layer::flatten
