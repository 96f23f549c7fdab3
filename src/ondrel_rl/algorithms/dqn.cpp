/*
 * Chooses actions from a Q-network and trains it on batches drawn from the replay buffer. act
 * explores or takes the largest predicted value. train_step samples slots, computes targets with
 * the separate target network, fits the online network to them and now and then copies its weights
 * across. One generator serves the weight draws, exploration and sampling, so an added or dropped
 * draw changes everything after it.
 */
#include "ondrel_rl/algorithms/dqn.hpp"

#include <cmath>
#include <utility>

#include "ondrel_nn/functional.hpp"
#include "ondrel_nn/loss.hpp"
#include "ondrel_nn/ops_scalar.hpp"
#include "ondrel_rl/internal/net.hpp"

namespace ondrel_rl::algorithms::dqn {

namespace {

namespace nf = ondrel_nn::functional;
namespace ops = ondrel_nn::ops;
using internal::Tensor;

constexpr std::size_t kHidden = 64;

// The checks that come before anything is drawn; returns the seed.
std::uint64_t checked_seed(std::size_t input_dim, std::size_t action_count, const DqnConfig& c) {
  if (input_dim == 0) throw RlError::invalid_parameter("input_dim must be > 0");
  if (action_count == 0) throw RlError::invalid_parameter("action_count must be > 0");
  // The target refresh is a remainder by this count.
  if (c.target_update_freq == 0) throw RlError::invalid_parameter("target_update_freq must be > 0");
  // The Q network and its target copy.
  internal::require_networks(base::bytes_for(internal::network_parameters(input_dim, action_count), 2), "DQN");
  // The buffer refuses capacity 0 itself, but only after the networks are drawn.
  internal::checked_capacity(c.buffer_capacity);
  // Returned so that the constructor can run these checks while initialising rng, its first
  // member.
  return c.seed;
}

}  // namespace

QNetwork::QNetwork(std::size_t input_dim, std::size_t action_count, voveve_zida::random::Rng& rng)
    : fc1(input_dim, kHidden, true, rng), fc2(kHidden, kHidden, true, rng), fc3(kHidden, action_count, true, rng) {}

Variable QNetwork::forward(const Variable& x) const {
  return internal::env_errors([&] { return fc3.forward(nf::relu(fc2.forward(nf::relu(fc1.forward(x))))); });
}

std::vector<Variable> QNetwork::parameters() const {
  std::vector<Variable> out;
  for (const Linear* l : {&fc1, &fc2, &fc3})
    for (Variable& p : l->parameters()) out.push_back(std::move(p));
  return out;
}

// const although values change: set_data acts on the variables that parameters() hands out, not on
// the members themselves. The pairs match because both lists run in the same layer order.
void QNetwork::copy_weights_from(const QNetwork& source) const {
  const std::vector<Variable> mine = parameters(), theirs = source.parameters();
  for (std::size_t i = 0; i < mine.size() && i < theirs.size(); ++i) mine[i].set_data(theirs[i].data());
}

DqnAgent::DqnAgent(std::size_t input_dim_, std::size_t action_count_, DqnConfig config_)
    : rng(checked_seed(input_dim_, action_count_, config_)),
      q_network(input_dim_, action_count_, rng),
      target_network(input_dim_, action_count_, rng),
      optimizer(q_network.parameters(), config_.learning_rate),
      buffer(config_.buffer_capacity),
      config(config_),
      input_dim(input_dim_),
      action_count(action_count_) {
  // The target drew weights of its own, replaced here so that both networks start equal. Those
  // draws still advance rng.
  target_network.copy_weights_from(q_network);
}

std::size_t DqnAgent::act(std::span<const double> observation) {
  // Built before the draw, so that an observation of another length is
  // refused whether or not this step explores.
  const Variable x = internal::row(observation, input_dim);
  const double u = rng.next_f64();
  // Exploring uses two draws and a greedy choice one.
  if (config.epsilon > u) return internal::pick(rng.next_f64(), action_count);
  const Tensor q = q_network.forward(x).data();
  return internal::argmax(q.raw(), action_count);
}

double DqnAgent::train_step() {
  const std::size_t b = config.batch_size;
  // Returns before sampling, so a short buffer uses no draws and does not count towards the target
  // refresh.
  if (buffer.len() < b) return 0.0;
  // The slots are used again for dones and rewards below, so the buffer must not change in
  // between.
  const std::vector<std::size_t> slots = buffer.sample_slots(b, rng);
  std::vector<double> states, next_states;
  states.reserve(b * input_dim);
  next_states.reserve(b * input_dim);
  std::vector<std::size_t> taken(b);
  for (std::size_t i = 0; i < b; ++i) {
    const std::size_t s = slots[i];
    const std::uint64_t a = buffer.actions()[s];
    // Read past this sample's row otherwise: another sample's value, or past the end.
    if (a >= action_count) throw RlError::invalid_parameter("action out of range");
    // Index into the batch's outputs laid end to end: sample 2 with 4 actions and action 3 gives
    // 2·4 + 3 = 11.
    taken[i] = i * action_count + static_cast<std::size_t>(a);
    states.insert(states.end(), buffer.states()[s].begin(), buffer.states()[s].end());
    next_states.insert(next_states.end(), buffer.next_states()[s].begin(), buffer.next_states()[s].end());
  }
  const Variable sv = internal::constant(std::move(states), b, input_dim);
  const Variable nv = internal::constant(std::move(next_states), b, input_dim);
  // Only the values are kept, so the loss has no path back into the target network.
  const Tensor next_q = target_network.forward(nv).data();
  std::vector<double> targets(b);
  for (std::size_t i = 0; i < b; ++i) {
    const double* row = next_q.raw() + i * action_count;
    const double m = row[internal::argmax(row, action_count)];
    const std::size_t s = slots[i];
    // With m = 2, gamma 0.5 and reward 1 the target is 2; if the step ended its episode, it is the
    // reward alone, 1.
    targets[i] = m * config.gamma * (buffer.dones()[s] ? 0.0 : 1.0) + buffer.rewards()[s];
  }
  const Variable loss = internal::env_errors([&] {
    const Variable predicted = ops::pick(q_network.forward(sv), taken);
    return ondrel_nn::loss::mse_loss(predicted, Variable(Tensor::from_vec(std::move(targets), {b}), false));
  });
  const double value = loss.read().data().raw()[0];
  optimizer.zero_grad();
  loss.backward();
  optimizer.step();
  ++train_steps;
  // Runs after the optimiser step, so the copy includes it. A frequency of 3 refreshes after
  // updates 3, 6 and 9.
  if (train_steps % config.target_update_freq == 0) target_network.copy_weights_from(q_network);
  return value;
}

void DqnAgent::end_episode(EpisodeLogger& logger) {
  logger.end_episode();
  // fmax: a NaN product gives the floor.
  config.epsilon = std::fmax(config.epsilon * config.epsilon_decay, config.min_epsilon);
}

}  // namespace ondrel_rl::algorithms::dqn
