#pragma once
// Deep Q-learning for discrete actions: an online Q-network chosen from
// epsilon-greedily, a target copy refreshed every target_update_freq updates,
// Adam over the online parameters and a replay buffer the caller fills (or
// the training loop, which also lowers epsilon after every episode).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/cancel.hpp"
#include "ondrel_nn/layer/linear.hpp"
#include "ondrel_nn/optim/adam.hpp"
#include "ondrel_rl/env/environment.hpp"
#include "ondrel_rl/logger.hpp"
#include "ondrel_rl/replay.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_rl::algorithms::dqn {

using ondrel_nn::Variable;
using ondrel_nn::layer::linear::Linear;

struct DqnConfig {
  double learning_rate;
  double gamma;
  double epsilon;  // the current exploration rate; the training loop lowers it
  double epsilon_decay;
  double min_epsilon;
  std::size_t batch_size;
  std::size_t target_update_freq;
  std::size_t buffer_capacity;
  std::uint64_t seed;
};

// fc1 (input_dim -> 64), fc2 (64 -> 64), fc3 (64 -> action_count), with ReLU
// after the first two; drawn in that order.
class QNetwork {
 public:
  QNetwork(std::size_t input_dim, std::size_t action_count, voveve_zida::random::Rng& rng);
  Variable forward(const Variable& x) const;
  // fc1 weight, fc1 bias, fc2 weight, fc2 bias, fc3 weight, fc3 bias.
  std::vector<Variable> parameters() const;
  // Each parameter's value replaced by a copy of the source's, pairwise.
  void copy_weights_from(const QNetwork& source) const;

  Linear fc1, fc2, fc3;
};

class DqnAgent {
 public:
  // RlError InvalidParameter, in this order: "input_dim must be > 0",
  // "action_count must be > 0", "target_update_freq must be > 0", then the
  // buffer's "capacity must be > 0".
  DqnAgent(std::size_t input_dim, std::size_t action_count, DqnConfig config);

  // One uniform draw u; when epsilon > u a second draw picks the action
  // uniformly, otherwise the greedy action of the online network.
  std::size_t act(std::span<const double> observation);
  // 0.0 without any change while the buffer holds fewer than batch_size;
  // otherwise one update on a sampled batch, returning its loss (read before
  // the update). A sampled action >= action_count is RlError InvalidParameter
  // "action out of range" before the networks change.
  double train_step();

  // `episodes` episodes on env: act, step, push, log, train_step per step;
  // epsilon = fmax(epsilon * epsilon_decay, min_epsilon) after each episode.
  template <env::Environment E>
  EpisodeLogger train(E& env, std::uint64_t episodes);

  voveve_zida::random::Rng rng;
  QNetwork q_network;
  QNetwork target_network;
  ondrel_nn::optim::adam::Adam optimizer;
  ReplayBuffer buffer;
  DqnConfig config;
  std::size_t train_steps = 0;
  std::size_t input_dim;
  std::size_t action_count;

 private:
  void end_episode(EpisodeLogger& logger);
};

template <env::Environment E>
EpisodeLogger DqnAgent::train(E& env, std::uint64_t episodes) {
  EpisodeLogger logger;
  for (std::uint64_t e = 0; e < episodes; ++e) {
    base::check_cancel();
    std::vector<double> obs = env.reset();
    for (;;) {
      // An episode may last as long as its environment allows (a large grid's
      // walk): every step, with its network passes, checks.
      base::check_cancel();
      const std::size_t action = act(obs);
      env::StepResult r = env.step(action);
      const bool done = r.done || r.truncated;
      buffer.push(obs, action, r.reward, r.observation, done);
      logger.log_step(r.reward);
      train_step();
      obs = std::move(r.observation);
      if (done) {
        end_episode(logger);
        break;
      }
    }
  }
  return logger;
}

}  // namespace ondrel_rl::algorithms::dqn

namespace ondrel_rl {
using algorithms::dqn::DqnAgent;
using algorithms::dqn::DqnConfig;
}  // namespace ondrel_rl
