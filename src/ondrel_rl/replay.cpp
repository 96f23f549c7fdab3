#include "ondrel_rl/replay.hpp"

#include <utility>

namespace ondrel_rl::replay {

ReplayBuffer::ReplayBuffer(std::size_t capacity) : ring_{internal::checked_capacity(capacity)} {
  const std::size_t n = internal::initial_reserve(capacity);
  states_.reserve(n);
  actions_.reserve(n);
  rewards_.reserve(n);
  next_states_.reserve(n);
  dones_.reserve(n);
}

void ReplayBuffer::push(std::vector<double> state, std::uint64_t action, double reward,
                        std::vector<double> next_state, bool done) {
  const std::size_t slot = ring_.position;
  if (ring_.filling()) {
    internal::make_room(ring_.capacity, states_, actions_, rewards_, next_states_, dones_);
    states_.push_back(std::move(state));
    actions_.push_back(action);
    rewards_.push_back(reward);
    next_states_.push_back(std::move(next_state));
    dones_.push_back(done);
  } else {
    states_[slot] = std::move(state);
    actions_[slot] = action;
    rewards_[slot] = reward;
    next_states_[slot] = std::move(next_state);
    dones_[slot] = done;
  }
  ring_.advance();
}

Batch ReplayBuffer::sample(std::size_t batch_size, voveve_zida::random::Rng& rng) const {
  internal::check_batch(batch_size, ring_.size);
  Batch b;
  b.states.reserve(batch_size);
  b.actions.reserve(batch_size);
  b.rewards.reserve(batch_size);
  b.next_states.reserve(batch_size);
  b.dones.reserve(batch_size);
  internal::sample_indices(batch_size, ring_.size, rng, [&](std::size_t i) {
    b.states.push_back(states_[i]);
    b.actions.push_back(actions_[i]);
    b.rewards.push_back(rewards_[i]);
    b.next_states.push_back(next_states_[i]);
    b.dones.push_back(dones_[i]);
  });
  return b;
}

std::vector<std::size_t> ReplayBuffer::sample_slots(std::size_t batch_size, voveve_zida::random::Rng& rng) const {
  internal::check_batch(batch_size, ring_.size);
  std::vector<std::size_t> slots;
  slots.reserve(batch_size);
  internal::sample_indices(batch_size, ring_.size, rng, [&](std::size_t i) { slots.push_back(i); });
  return slots;
}

}  // namespace ondrel_rl::replay
