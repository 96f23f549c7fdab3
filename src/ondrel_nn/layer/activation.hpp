/*
 * Each class hands its input to one function of functional and reports an empty parameter list, so
 * a model that gathers parameters from its layers gets nothing here and the classes add no state
 * of their own.
 */
#pragma once
// The element-wise activations as layers without parameters or mode.
#include "ondrel_nn/functional.hpp"
#include "ondrel_nn/layer/layer.hpp"

namespace ondrel_nn::layer::activation {

class ReLU final : public Layer {
 public:
  Variable forward(const Variable& x) const override { return functional::relu(x); }
  std::vector<Variable> parameters() const override { return {}; }
};

class Tanh final : public Layer {
 public:
  Variable forward(const Variable& x) const override { return functional::tanh_fn(x); }
  std::vector<Variable> parameters() const override { return {}; }
};

class Sigmoid final : public Layer {
 public:
  Variable forward(const Variable& x) const override { return functional::sigmoid(x); }
  std::vector<Variable> parameters() const override { return {}; }
};

}  // namespace ondrel_nn::layer::activation
