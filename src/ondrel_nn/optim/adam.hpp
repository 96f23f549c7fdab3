#pragma once
// Adam with bias-corrected first and second moments. With t the number of
// steps so far (counted before the update), bc1 = 1 − beta1^t and
// bc2 = 1 − beta2^t; for each parameter with a gradient g:
//   m = m·beta1 + g·(1 − beta1)          (g·(1 − beta1) at its first gradient)
//   v = v·beta2 + g·(1 − beta2)·g        (g·(1 − beta2)·g likewise)
//   p = p − (m/bc1 · lr) / (sqrt(v/bc2) + eps)
// eps comes after the root and lr multiplies the corrected moment before the
// division. A parameter listed twice has two sets of moments.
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
  double lr, beta1, beta2, eps, bc1, bc2, decay;
};
void moment_step(const Variable& param, std::optional<Tensor>& m, std::optional<Tensor>& v, const MomentRule& r);
}  // namespace detail

}  // namespace ondrel_nn::optim::adam
