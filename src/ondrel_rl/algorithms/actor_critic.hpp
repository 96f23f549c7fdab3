#pragma once
// The model both policy-gradient agents (A2C and PPO) share: a two-layer
// trunk with a policy head (action logits) and a value head, Adam over all
// eight parameters, and a generator that draws the weights and then one value
// per action choice.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_nn/layer/linear.hpp"
#include "ondrel_nn/optim/adam.hpp"
#include "ondrel_rl/env/environment.hpp"
#include "ondrel_rl/logger.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_rl::algorithms::actor_critic {

using ondrel_nn::Variable;
using ondrel_nn::layer::linear::Linear;

// (p, ln p): m = the largest value with NaN skipped, e = exp(v - m),
// p = e / (sum of e in index order). Empty input gives two empty vectors.
std::pair<std::vector<double>, std::vector<double>> softmax_1d(std::span<const double> values);

class ActorCritic {
 public:
  // fc1 (input_dim -> 64), fc2 (64 -> 64), policy_head (64 -> action_count),
  // value_head (64 -> 1), drawn in this order.
  ActorCritic(std::size_t input_dim, std::size_t action_count, voveve_zida::random::Rng& rng);
  // (logits [batch, action_count], value [batch, 1]); both heads read the
  // same ReLU trunk.
  std::pair<Variable, Variable> forward(const Variable& x) const;
  // Each layer's weight then bias, in layer order.
  std::vector<Variable> parameters() const;

  Linear fc1, fc2, policy_head, value_head;
};

struct Action {
  std::size_t action;
  double log_prob;
  double value;
};

// One rollout of n steps; obs is the observation after the last step.
struct Rollout {
  std::vector<std::vector<double>> states;
  std::vector<std::size_t> actions;
  std::vector<double> rewards;
  std::vector<bool> dones;
  std::vector<double> log_probs;
  std::vector<double> values;
};

class ActorCriticAgent {
 public:
  // act: one forward pass, then one uniform draw u; the first action whose
  // running probability sum exceeds u (the last if none does).
  Action act(std::span<const double> observation);
  // The value head's estimate for one observation; draws nothing.
  double value_of(std::span<const double> observation) const;

  voveve_zida::random::Rng rng;
  ActorCritic network;
  ondrel_nn::optim::adam::Adam optimizer;
  std::size_t input_dim;
  std::size_t action_count;

 protected:
  // RlError InvalidParameter "input_dim must be > 0", then "action_count must be > 0".
  ActorCriticAgent(std::size_t input_dim, std::size_t action_count, double learning_rate, std::uint64_t seed);

  // total_timesteps environment steps in rollouts of at most n_steps (none
  // when either is 0), calling update(rollout, obs after it) after each.
  template <env::Environment E, class Update>
  EpisodeLogger run(E& env, std::uint64_t total_timesteps, std::size_t n_steps, Update&& update);
};

template <env::Environment E, class Update>
EpisodeLogger ActorCriticAgent::run(E& env, std::uint64_t total_timesteps, std::size_t n_steps, Update&& update) {
  EpisodeLogger logger;
  std::vector<double> obs = env.reset();
  if (total_timesteps == 0 || n_steps == 0) return logger;
  std::uint64_t done_steps = 0;
  while (done_steps < total_timesteps) {
    base::check_cancel();
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n_steps, total_timesteps - done_steps));
    // A rollout keeps every step's observation and five numbers until its update.
    base::require_memory(base::bytes_for(k, base::bytes_plus(base::bytes_for(input_dim, sizeof(double)),
                                                             sizeof(std::vector<double>) + 5 * sizeof(double))),
                         "a rollout of " + std::to_string(k) + " steps");
    Rollout r;
    for (std::size_t i = 0; i < k; ++i) {
      base::check_cancel();
      r.states.push_back(obs);
      const Action a = act(obs);
      env::StepResult s = env.step(a.action);
      const bool done = s.done || s.truncated;
      r.actions.push_back(a.action);
      r.rewards.push_back(s.reward);
      r.dones.push_back(done);
      r.log_probs.push_back(a.log_prob);
      r.values.push_back(a.value);
      logger.log_step(s.reward);
      obs = std::move(s.observation);
      if (done) {
        logger.end_episode();
        obs = env.reset();
      }
    }
    done_steps += k;
    update(r, obs);
  }
  return logger;
}

}  // namespace ondrel_rl::algorithms::actor_critic
