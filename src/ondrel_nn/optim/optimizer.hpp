#pragma once
// What every optimiser of the library offers: step() applies one update to
// each parameter that has a gradient, in list order, and zero_grad() drops
// every parameter's gradient. Optimisers are used through their own types.
#include <concepts>
#include <optional>
#include <vector>

#include "ondrel_nn/variable.hpp"

namespace ondrel_nn::optim {

using variable::Tensor;

template <class O>
concept Optimizer = requires(O& o) {
  o.step();
  o.zero_grad();
};

// Drops the gradient of every parameter, in list order.
void zero_grad(const std::vector<Variable>& params);

// One optional state tensor per parameter, empty until the parameter's first
// gradient arrives.
using Slots = std::vector<std::optional<Tensor>>;

}  // namespace ondrel_nn::optim
