/*
 * Keeps transitions in parallel vectors governed by one ring; pushes and draws go through the
 * shared helpers, which keep slots aligned.
 */
#include "ondrel_rl/replay.hpp"

#include <utility>

namespace ondrel_rl::replay {

ReplayBuffer::ReplayBuffer(std::size_t capacity) : ring_{internal::checked_capacity(capacity)} {
  data_.reserve(internal::initial_reserve(capacity));
}

void ReplayBuffer::push(std::vector<double> state, std::uint64_t action, double reward,
                        std::vector<double> next_state, bool done) {
  data_.store(ring_, std::move(state), action, reward, std::move(next_state), done);
}

// Passing ring_.size limits draws to filled slots.
Batch ReplayBuffer::sample(std::size_t batch_size, voveve_zida::random::Rng& rng) const {
  return data_.sample(batch_size, ring_.size, rng);
}

// Uses the same check and draws as sample, so an equal generator state selects the same
// transitions, returned as slot numbers instead of copies.
std::vector<std::size_t> ReplayBuffer::sample_slots(std::size_t batch_size, voveve_zida::random::Rng& rng) const {
  internal::check_batch(batch_size, ring_.size);
  std::vector<std::size_t> slots;
  slots.reserve(batch_size);
  internal::sample_indices(batch_size, ring_.size, rng, [&](std::size_t i) { slots.push_back(i); });
  return slots;
}

}  // namespace ondrel_rl::replay
