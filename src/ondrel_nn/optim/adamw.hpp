#pragma once
// AdamW: Adam with decoupled weight decay. decay = 1 − weight_decay·lr is
// formed once per step, for any weight_decay (no sign test), and the update is
// p = p·decay − (m̂·lr) / (sqrt(v̂) + eps); weight_decay 0 is exactly Adam.
#include <cstdint>
#include <vector>

#include "ondrel_nn/optim/adam.hpp"

namespace ondrel_nn::optim::adamw {

class AdamW {
 public:
  AdamW(std::vector<Variable> params, double lr, double weight_decay);

  void step();
  void zero_grad() { optim::zero_grad(params_); }

 private:
  std::vector<Variable> params_;
  Slots m_;
  Slots v_;
  double lr_;
  double beta1_ = adam::kBeta1;
  double beta2_ = adam::kBeta2;
  double eps_ = adam::kEps;
  double weight_decay_;
  std::uint64_t t_ = 0;
};

}  // namespace ondrel_nn::optim::adamw
