#pragma once
// An ordered list of owned layers run one after another.
#include <cstddef>
#include <memory>
#include <vector>

#include "ondrel_nn/layer/layer.hpp"

namespace ondrel_nn::layer::sequential {

class Sequential final : public Layer {
 public:
  Sequential() = default;
  explicit Sequential(std::vector<std::unique_ptr<Layer>> layers) : layers_(std::move(layers)) {}

  // Each layer's output is the next layer's input; the first error stops the
  // pass. With no layers the result is the input node itself.
  Variable forward(const Variable& x) const override;
  // Every layer's parameters, layer by layer, each in the layer's own order.
  std::vector<Variable> parameters() const override;
  void train() override;
  void eval() override;

  std::size_t size() const noexcept { return layers_.size(); }

 private:
  std::vector<std::unique_ptr<Layer>> layers_;
};

}  // namespace ondrel_nn::layer::sequential
