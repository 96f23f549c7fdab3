#pragma once
// The continuous-action twin of the replay buffer: an action is a vector of
// f64. Same ring, same sampling.
#include <cstddef>
#include <vector>

#include "ondrel_rl/internal/ring.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_rl::replay_continuous {

using ContinuousBatch = internal::Transitions<std::vector<double>>;

class ContinuousReplayBuffer {
 public:
  // RlError InvalidParameter "capacity must be > 0" for capacity 0.
  explicit ContinuousReplayBuffer(std::size_t capacity);

  // Appends while fewer than capacity are stored, then overwrites the oldest.
  void push(std::vector<double> state, std::vector<double> action, double reward, std::vector<double> next_state,
            bool done);
  // As ReplayBuffer::sample.
  ContinuousBatch sample(std::size_t batch_size, voveve_zida::random::Rng& rng) const;

  std::size_t len() const noexcept { return ring_.size; }
  bool is_empty() const noexcept { return ring_.size == 0; }
  std::size_t capacity() const noexcept { return ring_.capacity; }
  std::size_t position() const noexcept { return ring_.position; }

 private:
  ContinuousBatch data_;
  internal::Ring ring_;
};

}  // namespace ondrel_rl::replay_continuous

namespace ondrel_rl {
using replay_continuous::ContinuousBatch;
using replay_continuous::ContinuousReplayBuffer;
}  // namespace ondrel_rl
