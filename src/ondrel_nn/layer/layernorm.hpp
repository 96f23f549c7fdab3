#pragma once
// Normalises each row of a [rows, n] input over its n features, then scales
// by gamma and shifts by beta per feature.
#include <cstddef>

#include "ondrel_nn/layer/layer.hpp"

namespace ondrel_nn::layer::layernorm {

class LayerNorm final : public Layer {
 public:
  // gamma = ones [num_features], beta = zeros, both trainable; eps = 1e-5.
  explicit LayerNorm(std::size_t num_features);

  // Per row: population mean and variance over j (each summed in j order),
  // x_hat = (x - mean) * inv with inv = 1 / sqrt(var + eps), y = x_hat * gamma
  // + beta. Any shape other than [rows, num_features]: ShapeMismatch
  // {expected: [0, num_features]}.
  Variable forward(const Variable& x) const override;
  std::vector<Variable> parameters() const override { return {gamma_, beta_}; }

  static constexpr double kEps = 1e-5;

 private:
  Variable gamma_;
  Variable beta_;
  std::size_t num_features_;
};

}  // namespace ondrel_nn::layer::layernorm
