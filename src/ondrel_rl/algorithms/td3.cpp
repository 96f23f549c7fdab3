/*
 * Chooses deterministic actions with optional exploration noise and learns from replayed
 * transitions. Each training step fits both critics to one set of targets built from the target
 * networks; on every policy_delay-th step the actor is improved through the first critic and all
 * three targets move. One rng serves weights, sampling and noise, so call order affects seeded
 * results.
 */
#include "ondrel_rl/algorithms/td3.hpp"

#include <cmath>

#include "ondrel_nn/functional.hpp"
#include "ondrel_nn/loss.hpp"
#include "ondrel_nn/ops_scalar.hpp"
#include "ondrel_rl/internal/net.hpp"

namespace ondrel_rl::algorithms::td3 {

namespace {

namespace nf = ondrel_nn::functional;
namespace ops = ondrel_nn::ops;
using internal::Tensor;
using ondrel_nn::Variable;

// Runs while rng, the first member, is initialised, so these checks finish before any network
// allocates or draws weights.
std::uint64_t checked_seed(std::size_t state_dim, std::size_t action_dim, const Td3Config& c) {
  if (state_dim == 0) throw RlError::invalid_parameter("state_dim must be > 0");
  if (action_dim == 0) throw RlError::invalid_parameter("action_dim must be > 0");
  // The actor update comes every policy_delay-th step: a remainder by it.
  if (c.policy_delay == 0) throw RlError::invalid_parameter("policy_delay must be > 0");
  // The target noise is clamped to [-noise_clip, noise_clip], empty otherwise.
  if (!(c.noise_clip >= 0.0)) throw RlError::invalid_parameter("noise_clip must be >= 0");
  // The actor and its target, two critics of (state, action) and their targets.
  internal::require_networks(
      base::bytes_plus(base::bytes_for(internal::network_parameters(state_dim, action_dim), 2),
                       base::bytes_for(internal::network_parameters(base::bytes_plus(state_dim, action_dim), 1), 4)),
      "TD3");
  internal::checked_capacity(c.buffer_capacity);
  return c.seed;
}

// First the maximum with lo, then the minimum with hi.
double clamp(double v, double lo, double hi) { return std::fmin(std::fmax(v, lo), hi); }

}  // namespace

// The networks draw weights from rng in member order, actor and actor_target first. Draws for the
// targets are replaced below yet still move the generator on, so the order is part of what a seed
// reproduces.
Td3Agent::Td3Agent(std::size_t state_dim_, std::size_t action_dim_, Td3Config config_)
    : rng(checked_seed(state_dim_, action_dim_, config_)),
      actor(state_dim_, action_dim_, rng),
      actor_target(state_dim_, action_dim_, rng),
      critic1(state_dim_ + action_dim_, 1, rng),
      critic2(state_dim_ + action_dim_, 1, rng),
      critic1_target(state_dim_ + action_dim_, 1, rng),
      critic2_target(state_dim_ + action_dim_, 1, rng),
      actor_optimizer(actor.parameters(), config_.learning_rate),
      critic1_optimizer(critic1.parameters(), config_.learning_rate),
      critic2_optimizer(critic2.parameters(), config_.learning_rate),
      buffer(config_.buffer_capacity),
      config(config_),
      state_dim(state_dim_),
      action_dim(action_dim_) {
  actor_target.copy_weights_from(actor);
  critic1_target.copy_weights_from(critic1);
  critic2_target.copy_weights_from(critic2);
}

std::vector<double> Td3Agent::select_action(std::span<const double> state, double exploration_noise) {
  const Tensor o = actor.forward(internal::row(state, state_dim)).data();
  std::vector<double> a(action_dim);
  for (std::size_t k = 0; k < action_dim; ++k) {
    a[k] = std::tanh(o.raw()[k]);
    // Without noise nothing is drawn, so evaluation calls between training steps leave the random
    // stream untouched.
    if (exploration_noise > 0.0) a[k] = a[k] + exploration_noise * rng.next_normal_f64();
    // Noise can push past the tanh range: 0.9 + 0.5 * 1.0 = 1.4 becomes 1. A NaN component comes
    // out as -1, because fmax prefers the bound.
    a[k] = clamp(a[k], -1.0, 1.0);
  }
  return a;
}

double Td3Agent::train_step() {
  const std::size_t b = config.batch_size;
  // Returning here also leaves update_counter alone, so waiting for data does not count towards
  // the policy delay.
  if (buffer.len() < b) return 0.0;
  const ContinuousBatch batch = buffer.sample(b, rng);

  std::vector<double> y(b);
  for (std::size_t j = 0; j < b; ++j) {
    // The slowly moving actor_target picks the next action, not the actor being trained, which
    // keeps the targets steadier.
    const Tensor o = actor_target.forward(internal::row(batch.next_states[j], state_dim)).data();
    std::vector<double> next_action(action_dim);
    for (std::size_t k = 0; k < action_dim; ++k) {
      // With policy_noise 0.2 and noise_clip 0.5, a draw of 2 gives 0.4 and a draw of 3 is cut
      // from 0.6 to 0.5. Added to a tanh output of 0.8, the latter gives 1.3, which the next clamp
      // brings to 1.
      const double noise = clamp(rng.next_normal_f64() * config.policy_noise, -config.noise_clip, config.noise_clip);
      next_action[k] = clamp(std::tanh(o.raw()[k]) + noise, -1.0, 1.0);
    }
    const std::vector<double> x = mlp::concat_state_action(batch.next_states[j], next_action);
    // Using the lower of the two estimates counters the upward bias of a learned maximum.
    const double m = std::fmin(mlp::critic_value(critic1_target, x), mlp::critic_value(critic2_target, x));
    // With gamma 0.99, m = 5 and reward 1 the target is 5.95; after a done transition it is 1.
    y[j] = (batch.dones[j] ? 0.0 : 1.0) * config.gamma * m + batch.rewards[j];
  }

  const double loss1 = mlp::critic_step(critic1, critic1_optimizer, batch, y);
  mlp::critic_step(critic2, critic2_optimizer, batch, y);

  ++update_counter;
  // With policy_delay 2, the first and third full steps return here and the second and fourth go
  // on. The critic targets wait as well, not only the actor.
  if (update_counter % config.policy_delay != 0) return loss1;

  // Actor: −(Σ q1(state, tanh(actor(state)))) / B through the updated critic 1.
  std::vector<Variable> qs;
  qs.reserve(b);
  for (std::size_t i = 0; i < b; ++i) {
    const Variable state = internal::row(batch.states[i], state_dim);
    // The network ends in a linear layer, so tanh is applied here as in select_action, but without
    // noise.
    const Variable a = internal::env_errors([&] { return nf::tanh_fn(actor.forward(state)); });
    qs.push_back(critic1.forward(internal::env_errors([&] { return ops::concat_cols(state, a); })));
  }
  // The optimiser minimises, so the mean critic output is negated: outputs 1 and 3 give a loss of
  // -2.
  const Variable actor_loss = internal::env_errors(
      [&] { return ops::div_scalar(ops::scale(ops::sum(ops::stack_scalars(qs)), -1.0), static_cast<double>(b)); });
  // The loss runs through critic1 as well, yet only the actor's parameters are stepped.
  actor_optimizer.zero_grad();
  actor_loss.backward();
  actor_optimizer.step();

  actor_target.soft_update_from(actor, config.tau);
  critic1_target.soft_update_from(critic1, config.tau);
  critic2_target.soft_update_from(critic2, config.tau);
  return loss1;
}

}  // namespace ondrel_rl::algorithms::td3
