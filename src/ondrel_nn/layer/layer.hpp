#pragma once
// The interface of every layer. Layers are held as std::unique_ptr<Layer> in
// lists (Sequential) or by value in the Python classes. forward reports a
// refused input as NnError; parameters hands out new handles to the layer's
// own nodes, so an optimiser that writes them changes the layer.
#include <vector>

#include "ondrel_nn/error.hpp"
#include "ondrel_nn/variable.hpp"

namespace ondrel_nn::layer {

class Layer {
 public:
  virtual ~Layer() = default;
  virtual Variable forward(const Variable& x) const = 0;
  virtual std::vector<Variable> parameters() const = 0;
  // Layers without a mode keep these: switching mode changes nothing.
  virtual void train() {}
  virtual void eval() {}

 protected:
  Layer() = default;
  Layer(const Layer&) = default;
  Layer(Layer&&) = default;
  Layer& operator=(const Layer&) = default;
  Layer& operator=(Layer&&) = default;
};

}  // namespace ondrel_nn::layer
