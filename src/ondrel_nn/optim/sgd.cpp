/*
 * Gradient descent where step() settles which terms are active, validates each parameter's tensors
 * and leaves the arithmetic to sgd_run. Velocity slots stay empty unless momentum is on. Param and
 * gradient shapes must match exactly here; a longer gradient is not accepted.
 */
#include "ondrel_nn/optim/sgd.hpp"

#include <utility>

#include "ondrel_nn/internal/optim_checks.hpp"

namespace ondrel_nn::optim::sgd {

namespace {

struct Rule {
  double lr, momentum, weight_decay;
  bool decay, use_momentum, fresh;
};

// One pass over the elements; the flags are loop-invariant, so the compiler
// unswitches them into straight vector loops.
__attribute__((target_clones("avx2", "default"))) void sgd_run(double* p, const double* g, double* vel,
                                                               std::size_t n, Rule r) {
  // With p 1, g 0.5, weight_decay 0.1, velocity 1, momentum 0.9 and lr 0.1: gi = 0.6, d = 1.5 and
  // p becomes 0.85. Decay reads p before the last line overwrites it.
  for (std::size_t i = 0; i < n; ++i) {
    double gi = g[i];
    if (r.decay) gi = p[i] * r.weight_decay + gi;
    double d = gi;
    if (r.use_momentum) {
      d = r.fresh ? gi : vel[i] * r.momentum + gi;
      vel[i] = d;
    }
    p[i] = p[i] - d * r.lr;
  }
}

}  // namespace

SGD::SGD(std::vector<Variable> params, double lr, double momentum, double weight_decay)
    : params_(std::move(params)), velocity_(params_.size()), lr_(lr), momentum_(momentum), weight_decay_(weight_decay) {}

void SGD::step() {
  const bool decay = weight_decay_ > 0.0;
  const bool use_momentum = momentum_ > 0.0;
  for (std::size_t i = 0; i < params_.size(); ++i) {
    auto u = params_[i].update();
    if (!u.grad()) continue;
    const Tensor& g = *u.grad();
    Tensor& p = u.data();
    if (decay) internal::require_same_shape("grad and param shapes match", p, g);
    auto& vel = velocity_[i];
    // Taken before the slot is filled, so that the first velocity is the gradient itself.
    const bool fresh = use_momentum && !vel;
    if (use_momentum && vel) internal::require_same_shape("velocity and grad shapes match", *vel, g);
    internal::require_same_shape("param and grad shapes match", p, g);
    if (fresh) vel = Tensor::zeros(g.shape());
    // Without momentum the slot holds no tensor to point into; sgd_run touches vel only under
    // use_momentum, so null is never dereferenced.
    sgd_run(p.raw_mut(), g.raw(), use_momentum ? vel->raw_mut() : nullptr, p.numel(),
            Rule{lr_, momentum_, weight_decay_, decay, use_momentum, fresh});
  }
}

}  // namespace ondrel_nn::optim::sgd
