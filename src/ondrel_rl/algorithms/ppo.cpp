/*
 * Turns one rollout into advantages and value targets, then makes repeated passes over it,
 * changing the shared policy and value network after every sample. The recorded values and
 * log-probabilities stay fixed throughout, while logits and value are evaluated again for each
 * step.
 */
#include "ondrel_rl/algorithms/ppo.hpp"

#include <cmath>

#include "base/cancel.hpp"
#include "ondrel_nn/ops_scalar.hpp"
#include "ondrel_rl/internal/net.hpp"

namespace ondrel_rl::algorithms::ppo {

namespace ops = ondrel_nn::ops;
using ondrel_nn::Variable;

namespace {

// The clip range [1 - e, 1 + e] is empty for a negative or NaN e.
PpoConfig checked(PpoConfig c) {
  if (!(c.clip_epsilon >= 0.0)) throw RlError::invalid_parameter("clip_epsilon must be >= 0");
  return c;
}

}  // namespace

// The base is built before config, so a bad dimension is reported ahead of a bad clip_epsilon.
PpoAgent::PpoAgent(std::size_t input_dim_, std::size_t action_count_, PpoConfig config_)
    : ActorCriticAgent(input_dim_, action_count_, config_.learning_rate, config_.seed), config(checked(config_)) {}

void PpoAgent::update(const actor_critic::Rollout& r, const std::vector<double>& obs) {
  const std::size_t k = r.rewards.size();
  // The rollout must not be empty. If it stopped mid-episode, the value of obs stands in for the
  // rewards still to come.
  const double bootstrap = r.dones.back() ? 0.0 : value_of(obs);
  std::vector<double> adv(k), returns(k);
  double g = 0.0;
  for (std::size_t t = k; t-- > 0;) {
    const double next = t + 1 < k ? r.values[t + 1] : bootstrap;
    const double m = r.dones[t] ? 0.0 : 1.0;
    const double delta = next * config.gamma * m + r.rewards[t] - r.values[t];
    // A done step has m = 0, which stops later episodes from leaking backwards. With gamma 0.9,
    // lambda 0.5, rewards 1 and 1, values 0 and bootstrap 2, g is 2.8 at t = 1, then 2.8 * 0.45 +
    // 1 = 2.26.
    g = g * (config.gamma * config.gae_lambda * m) + delta;
    adv[t] = g;
  }
  // Must precede the normalisation below, because the value targets need advantages in reward
  // units.
  for (std::size_t t = 0; t < k; ++t) returns[t] = adv[t] + r.values[t];
  double mean = 0.0;
  for (double a : adv) mean += a;
  mean /= static_cast<double>(k);
  double var = 0.0;
  for (double a : adv) var += (a - mean) * (a - mean);
  // The small term keeps the division finite when all advantages are equal, as with a single step.
  const double std_dev = std::sqrt(var / static_cast<double>(k)) + 1e-8;
  for (double& a : adv) a = (a - mean) / std_dev;

  const double lo = 1.0 - config.clip_epsilon, hi = 1.0 + config.clip_epsilon;
  for (std::size_t epoch = 0; epoch < config.n_epochs; ++epoch) {
    base::check_cancel();
    for (std::size_t t = 0; t < k; ++t) {
      const auto [logits, v] = network.forward(internal::row(r.states[t], input_dim));
      // Init-captures name the structured bindings, which clang 14 cannot capture.
      const Variable loss = internal::env_errors([&, &logits = logits, &v = v] {
        const Variable lp = ops::log(ops::softmax_flat(logits));
        const Variable ratio = ops::exp(ops::add_scalar(ops::pick(lp, {r.actions[t]}), -r.log_probs[t]));
        const Variable surr1 = ops::scale(ratio, adv[t]);
        const Variable surr2 = ops::scale(ops::clamp(ratio, lo, hi), adv[t]);
        // With e = 0.2 and ratio 1.5, advantage 2 gives min(3, 2.4) = 2.4, but advantage -2 gives
        // min(-3, -2.4) = -3, so a harmful move is not capped.
        const Variable objective = ops::minimum(surr1, surr2);
        const Variable value_term = ops::scale(ops::square(ops::add_scalar(v, -returns[t])), 0.5);
        return ops::sum(ops::stack_scalars({value_term, ops::scale(objective, -1.0)}));
      });
      optimizer.zero_grad();
      loss.backward();
      optimizer.step();
    }
  }
}

}  // namespace ondrel_rl::algorithms::ppo
