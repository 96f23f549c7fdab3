#pragma once
// Adam with bias-corrected first and second moments. With t the number of
// steps so far (counted before the update), bc1 = 1 − beta1^t and
// bc2 = 1 − beta2^t; for each parameter with a gradient g:
//   m = m·beta1 + g·(1 − beta1)          (g·(1 − beta1) at its first gradient)
//   v = v·beta2 + g·(1 − beta2)·g        (g·(1 − beta2)·g likewise)
//   p = p − (m/bc1 · lr) / (sqrt(v)/sqrt(bc2) + eps)
// eps comes after the root and lr multiplies the corrected moment before the
// division. The root of v is taken before the bias correction divides it: v
// itself stays finite for gradients up to about 4e155, where v/bc2 (1000·g²
// on the first step) would overflow from about 1.3e154 and stop the step. A
// parameter listed twice has two sets of moments.
#include <cstdint>
#include <vector>

#include "ondrel_nn/optim/optimizer.hpp"

namespace ondrel_nn::optim::adam {

inline constexpr double kBeta1 = 0.9;
inline constexpr double kBeta2 = 0.999;
inline constexpr double kEps = 1e-8;

class Adam {
 public:
  Adam(std::vector<Variable> params, double lr);

  void step();
  void zero_grad() { optim::zero_grad(params_); }
  std::uint64_t steps() const noexcept { return t_; }

 private:
  std::vector<Variable> params_;
  Slots m_;
  Slots v_;
  double lr_;
  double beta1_ = kBeta1;
  double beta2_ = kBeta2;
  double eps_ = kEps;
  std::uint64_t t_ = 0;
};

namespace detail {
// The moment update and the parameter update of Adam and AdamW: decay is 1
// for Adam (p·1 is p bit for bit) and 1 − weight_decay·lr for AdamW.
struct MomentRule {
  double lr, beta1, beta2, eps, bc1, bc2_root, decay;
};
// The rule of step t (counted from 1): bc1 = 1 − beta1^t, bc2_root = (1 − beta2^t)^(1/2).
MomentRule moment_rule(double lr, double beta1, double beta2, double eps, double t, double decay);
void moment_step(const Variable& param, std::optional<Tensor>& m, std::optional<Tensor>& v, const MomentRule& r);
}  // namespace detail

}  // namespace ondrel_nn::optim::adam
