#pragma once
// The dense layer: y = x * W^T + b for a batch of row vectors x.
#include <cstddef>
#include <optional>
#include <vector>

#include "ondrel_nn/layer/layer.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_nn::layer::linear {

class Linear final : public Layer {
 public:
  // weight [out_features, in_features] drawn by kaiming_uniform (bound
  // sqrt(6 / in_features)) from rng; bias zeros [out_features], drawing
  // nothing. Sizes whose product cannot be held throw base::MemoryLimit.
  Linear(std::size_t in_features, std::size_t out_features, bool bias, voveve_zida::random::Rng& rng);

  // x must be [batch, in_features] with in_features the weight's current
  // second size: otherwise ShapeMismatch {expected: [0, in_features], got}.
  // A weight value that is no longer 2-D is CoreError (InvalidArgument).
  Variable forward(const Variable& x) const override;
  // [weight] or [weight, bias].
  std::vector<Variable> parameters() const override;

  const Variable& weight() const noexcept { return weight_; }
  const std::optional<Variable>& bias() const noexcept { return bias_; }

 private:
  Variable weight_;
  std::optional<Variable> bias_;
};

}  // namespace ondrel_nn::layer::linear
