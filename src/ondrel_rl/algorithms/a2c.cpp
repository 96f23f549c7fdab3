/*
 * Turns one finished rollout into a single optimiser step for the shared policy and value network.
 * update walks the rewards backwards into discounted returns, runs the network again on each
 * stored state to build the loss terms, then combines them and steps. The rollout must hold at
 * least one step, which the base class's run ensures.
 */
#include "ondrel_rl/algorithms/a2c.hpp"

#include "ondrel_nn/ops_scalar.hpp"
#include "ondrel_rl/internal/net.hpp"

namespace ondrel_rl::algorithms::a2c {

namespace ops = ondrel_nn::ops;
using ondrel_nn::Variable;

A2cAgent::A2cAgent(std::size_t input_dim_, std::size_t action_count_, A2cConfig config_)
    : ActorCriticAgent(input_dim_, action_count_, config_.learning_rate, config_.seed), config(config_) {}

void A2cAgent::update(const actor_critic::Rollout& r, const std::vector<double>& obs) {
  const std::size_t k = r.rewards.size();
  // After a finished episode obs already belongs to the next one, so its value must not leak into
  // this return.
  double ret = r.dones.back() ? 0.0 : value_of(obs);
  std::vector<double> returns(k);
  for (std::size_t t = k; t-- > 0;) {
    // With gamma 0.5, rewards 1 and 2, no dones and a bootstrap of 4: 4·0.5 + 2 = 4, then 4·0.5 +
    // 1 = 3. A done cuts off everything later.
    ret = ret * config.gamma * (r.dones[t] ? 0.0 : 1.0) + r.rewards[t];
    returns[t] = ret;
  }
  std::vector<Variable> policy, value, entropy;
  policy.reserve(k);
  value.reserve(k);
  entropy.reserve(k);
  for (std::size_t t = 0; t < k; ++t) {
    // A plain number from the stored value, so the policy term sends no gradient into the value
    // head.
    const double advantage = returns[t] - r.values[t];
    const auto [logits, v] = network.forward(internal::row(r.states[t], input_dim));
    // Init-captures name the structured bindings, which clang 14 cannot capture.
    internal::env_errors([&, &logits = logits, &v = v] {
      const Variable p = ops::softmax_flat(logits);
      const Variable lp = ops::log(p);
      // -(ln p[a] · A), exactly ln p[a] · (-A).
      policy.push_back(ops::scale(ops::pick(lp, {r.actions[t]}), -advantage));
      value.push_back(ops::square(ops::add_scalar(v, -returns[t])));
      entropy.push_back(ops::scale(ops::dot(p, lp), -1.0));
      return 0;
    });
  }
  const double n = static_cast<double>(k);
  const Variable loss = internal::env_errors([&] {
    const Variable policy_term = ops::div_scalar(ops::sum(ops::stack_scalars(policy)), n);
    const Variable value_term = ops::div_scalar(ops::scale(ops::sum(ops::stack_scalars(value)), config.value_loss_coef), n);
    const Variable entropy_term =
        ops::div_scalar(ops::scale(ops::sum(ops::stack_scalars(entropy)), config.entropy_coef), n);
    // (0 + a) + b + (-c) is a + b - c bit for bit.
    return ops::sum(ops::stack_scalars({policy_term, value_term, ops::scale(entropy_term, -1.0)}));
  });
  optimizer.zero_grad();
  loss.backward();
  optimizer.step();
}

}  // namespace ondrel_rl::algorithms::a2c
