/*
 * Advances one step count shared by the whole list, then hands each parameter and its slots to
 * Adam's moment_step.
 */
#include "ondrel_nn/optim/adamw.hpp"

#include <cmath>
#include <utility>

namespace ondrel_nn::optim::adamw {

AdamW::AdamW(std::vector<Variable> params, double lr, double weight_decay)
    : params_(std::move(params)), m_(params_.size()), v_(params_.size()), lr_(lr), weight_decay_(weight_decay) {}

void AdamW::step() {
  // Counted before the rule is formed, since t = 0 would make the divisor bc1 zero.
  ++t_;
  const double t = static_cast<double>(t_);
  const adam::detail::MomentRule rule =
      adam::detail::moment_rule(lr_, beta1_, beta2_, eps_, t, 1.0 - weight_decay_ * lr_);
  for (std::size_t i = 0; i < params_.size(); ++i) adam::detail::moment_step(params_[i], m_[i], v_[i], rule);
}

}  // namespace ondrel_nn::optim::adamw
