#pragma once
// Proximal policy optimisation with the clipped surrogate and generalised
// advantage estimates: after each rollout, n_epochs passes over its steps in
// order, one optimiser step per step on 0.5·(V − R)² − min(surr1, surr2).
#include <cstddef>
#include <cstdint>

#include "ondrel_rl/algorithms/actor_critic.hpp"

namespace ondrel_rl::algorithms::ppo {

using actor_critic::ActorCritic;
using actor_critic::softmax_1d;

struct PpoConfig {
  double learning_rate;
  double gamma;
  double gae_lambda;
  double clip_epsilon;
  std::size_t n_epochs;
  std::size_t n_steps;
  std::size_t batch_size;  // kept; the update steps sample by sample
  std::uint64_t seed;
};

class PpoAgent : public actor_critic::ActorCriticAgent {
 public:
  // Beyond the dimension checks: RlError InvalidParameter
  // "clip_epsilon must be >= 0" for a negative or NaN clip_epsilon.
  PpoAgent(std::size_t input_dim, std::size_t action_count, PpoConfig config);

  template <env::Environment E>
  EpisodeLogger train(E& env, std::uint64_t total_timesteps) {
    return run(env, total_timesteps, config.n_steps,
               [this](const actor_critic::Rollout& r, const std::vector<double>& obs) { update(r, obs); });
  }
  void update(const actor_critic::Rollout& rollout, const std::vector<double>& obs);

  PpoConfig config;
};

}  // namespace ondrel_rl::algorithms::ppo

namespace ondrel_rl {
using algorithms::ppo::PpoAgent;
using algorithms::ppo::PpoConfig;
}  // namespace ondrel_rl
