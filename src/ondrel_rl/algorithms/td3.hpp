#pragma once
// Twin-delayed deterministic policy gradient: a tanh-squashed deterministic
// actor, two critics trained on the clipped double-Q target with smoothed
// target actions, and an actor update with soft target updates every
// policy_delay-th training step. Every network evaluation is one sample.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ondrel_nn/optim/adam.hpp"
#include "ondrel_rl/algorithms/mlp.hpp"
#include "ondrel_rl/replay_continuous.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_rl::algorithms::td3 {

// l1 (state_dim -> 64), l2, l3 (64 -> action_dim); tanh is applied by the agent.
using ActorNetwork = mlp::Mlp;
// l1 (state_dim + action_dim -> 64), l2, l3 (64 -> 1).
using QNetwork = mlp::Mlp;

struct Td3Config {
  double learning_rate;
  double gamma;
  double tau;
  double policy_noise;
  double noise_clip;
  std::size_t policy_delay;
  std::size_t batch_size;
  std::size_t buffer_capacity;
  std::uint64_t seed;
};

class Td3Agent {
 public:
  // RlError InvalidParameter, in this order: "state_dim must be > 0",
  // "action_dim must be > 0", "policy_delay must be > 0",
  // "noise_clip must be >= 0" (also NaN), the buffer's "capacity must be > 0".
  Td3Agent(std::size_t state_dim, std::size_t action_dim, Td3Config config);

  // clamp(tanh(o_k) + exploration_noise · z_k, -1, 1); the normal draws z_k
  // only when exploration_noise > 0.
  std::vector<double> select_action(std::span<const double> state, double exploration_noise);
  // The first critic's loss; 0.0 without any change while the buffer holds
  // fewer than batch_size.
  double train_step();

  voveve_zida::random::Rng rng;
  ActorNetwork actor, actor_target;
  QNetwork critic1, critic2, critic1_target, critic2_target;
  ondrel_nn::optim::adam::Adam actor_optimizer, critic1_optimizer, critic2_optimizer;
  ContinuousReplayBuffer buffer;
  Td3Config config;
  std::uint64_t update_counter = 0;
  std::size_t state_dim;
  std::size_t action_dim;
};

}  // namespace ondrel_rl::algorithms::td3

namespace ondrel_rl {
using algorithms::td3::Td3Agent;
using algorithms::td3::Td3Config;
}  // namespace ondrel_rl
