#pragma once
// Stochastic gradient descent with optional momentum and L2 weight decay:
// g' = p·weight_decay + g (when weight_decay > 0), velocity = velocity·momentum
// + g' (when momentum > 0; the first velocity is g' itself), p = p − d·lr with
// d the velocity or g'. No dampening, no Nesterov term; a zero, negative or
// NaN momentum or decay switches its term off.
#include <vector>

#include "ondrel_nn/optim/optimizer.hpp"

namespace ondrel_nn::optim::sgd {

class SGD {
 public:
  SGD(std::vector<Variable> params, double lr, double momentum, double weight_decay);

  void step();
  void zero_grad() { optim::zero_grad(params_); }

 private:
  std::vector<Variable> params_;
  Slots velocity_;
  double lr_;
  double momentum_;
  double weight_decay_;
};

}  // namespace ondrel_nn::optim::sgd
