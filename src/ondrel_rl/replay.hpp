#pragma once
// A fixed-capacity ring of discrete-action transitions, kept as parallel
// vectors, from which uniform batches are drawn with replacement.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ondrel_rl/internal/ring.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_rl::replay {

using Batch = internal::Transitions<std::uint64_t>;

class ReplayBuffer {
 public:
  // RlError InvalidParameter "capacity must be > 0" for capacity 0.
  explicit ReplayBuffer(std::size_t capacity);

  // Appends while fewer than capacity are stored, then overwrites the oldest.
  void push(std::vector<double> state, std::uint64_t action, double reward, std::vector<double> next_state,
            bool done);
  // batch_size independent uniform draws, one next_f64 each; RlError
  // InvalidParameter when batch_size exceeds len(), before any draw.
  Batch sample(std::size_t batch_size, voveve_zida::random::Rng& rng) const;
  // The slots sample would copy, in draw order, with the same check and the
  // same draws; for callers that read the chosen transitions in place.
  std::vector<std::size_t> sample_slots(std::size_t batch_size, voveve_zida::random::Rng& rng) const;

  std::size_t len() const noexcept { return ring_.size; }
  bool is_empty() const noexcept { return ring_.size == 0; }
  std::size_t capacity() const noexcept { return ring_.capacity; }
  std::size_t position() const noexcept { return ring_.position; }

  const std::vector<std::vector<double>>& states() const noexcept { return data_.states; }
  const std::vector<std::uint64_t>& actions() const noexcept { return data_.actions; }
  const std::vector<double>& rewards() const noexcept { return data_.rewards; }
  const std::vector<std::vector<double>>& next_states() const noexcept { return data_.next_states; }
  const std::vector<bool>& dones() const noexcept { return data_.dones; }

 private:
  Batch data_;
  internal::Ring ring_;
};

}  // namespace ondrel_rl::replay

namespace ondrel_rl {
using replay::Batch;
using replay::ReplayBuffer;
}  // namespace ondrel_rl
