#pragma once
// n-step advantage actor-critic: rollouts of n_steps, discounted returns
// bootstrapped from the value head, and one update per rollout on
// policy_sum/N + value_loss_coef·value_sum/N − entropy_coef·entropy_sum/N.
#include <cstddef>
#include <cstdint>

#include "ondrel_rl/algorithms/actor_critic.hpp"

namespace ondrel_rl::algorithms::a2c {

using actor_critic::ActorCritic;
using actor_critic::softmax_1d;

struct A2cConfig {
  double learning_rate;
  double gamma;
  double value_loss_coef;
  double entropy_coef;
  std::size_t n_steps;
  std::uint64_t seed;
};

class A2cAgent : public actor_critic::ActorCriticAgent {
 public:
  A2cAgent(std::size_t input_dim, std::size_t action_count, A2cConfig config);

  template <env::Environment E>
  EpisodeLogger train(E& env, std::uint64_t total_timesteps) {
    return run(env, total_timesteps, config.n_steps,
               [this](const actor_critic::Rollout& r, const std::vector<double>& obs) { update(r, obs); });
  }
  // The loss of one rollout (obs: the observation after it), one optimiser step.
  void update(const actor_critic::Rollout& rollout, const std::vector<double>& obs);

  A2cConfig config;
};

}  // namespace ondrel_rl::algorithms::a2c

namespace ondrel_rl {
using algorithms::a2c::A2cAgent;
using algorithms::a2c::A2cConfig;
}  // namespace ondrel_rl
