/*
 * Each method passes its work to the shared transition store, with ring_ giving it the capacity,
 * the write position and the number of filled slots.
 */
#include "ondrel_rl/replay_continuous.hpp"

#include <utility>

namespace ondrel_rl::replay_continuous {

// The capacity is checked in the initializer list, so a refused capacity throws before the body
// reserves anything.
ContinuousReplayBuffer::ContinuousReplayBuffer(std::size_t capacity) : ring_{internal::checked_capacity(capacity)} {
  data_.reserve(internal::initial_reserve(capacity));
}

void ContinuousReplayBuffer::push(std::vector<double> state, std::vector<double> action, double reward,
                                  std::vector<double> next_state, bool done) {
  data_.store(ring_, std::move(state), std::move(action), reward, std::move(next_state), done);
}

ContinuousBatch ContinuousReplayBuffer::sample(std::size_t batch_size, voveve_zida::random::Rng& rng) const {
  return data_.sample(batch_size, ring_.size, rng);
}

}  // namespace ondrel_rl::replay_continuous
