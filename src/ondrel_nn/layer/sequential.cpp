/*
 * Chains the owned layers: values pass front to back, while parameter collection and mode switches
 * visit the layers in that same order.
 */
#include "ondrel_nn/layer/sequential.hpp"

namespace ondrel_nn::layer::sequential {

Variable Sequential::forward(const Variable& x) const {
  Variable current = x;
  for (const auto& layer : layers_) current = layer->forward(current);
  return current;
}

std::vector<Variable> Sequential::parameters() const {
  std::vector<Variable> all;
  for (const auto& layer : layers_) {
    // Kept in a named vector so that begin() and end() below refer to the same object.
    std::vector<Variable> own = layer->parameters();
    all.insert(all.end(), own.begin(), own.end());
  }
  return all;
}

void Sequential::train() {
  for (auto& layer : layers_) layer->train();
}

void Sequential::eval() {
  for (auto& layer : layers_) layer->eval();
}

}  // namespace ondrel_nn::layer::sequential
