#pragma once
// RMSprop: a running average of squared gradients, v = v·alpha + g·(1 − alpha)·g
// (g·(1 − alpha)·g at the first gradient), and p = p − (g·lr) / (sqrt(v) + eps).
// No step count, bias correction, momentum or weight decay.
#include <vector>

#include "ondrel_nn/optim/optimizer.hpp"

namespace ondrel_nn::optim::rmsprop {

inline constexpr double kAlpha = 0.99;
inline constexpr double kEps = 1e-8;

class RMSprop {
 public:
  RMSprop(std::vector<Variable> params, double lr);

  void step();
  void zero_grad() { optim::zero_grad(params_); }

 private:
  std::vector<Variable> params_;
  Slots v_;
  double lr_;
  double alpha_ = kAlpha;
  double eps_ = kEps;
};

}  // namespace ondrel_nn::optim::rmsprop
