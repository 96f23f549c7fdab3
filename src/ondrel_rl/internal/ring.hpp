#pragma once
// The rules the three transition stores share: the refusal of an empty
// capacity, the ring position, storage that grows towards the capacity instead
// of reserving it whole, and the uniform draw of sample indices.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ondrel_rl/error.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_rl::internal {

// A store reserves at most this many slots up front; beyond it the storage
// grows geometrically, so a huge capacity costs nothing until it is filled.
inline constexpr std::size_t kInitialSlots = 1024;

// Capacity 0 would leave no slot for the first store (and a remainder by zero).
inline std::size_t checked_capacity(std::size_t capacity) {
  if (capacity == 0) throw RlError::invalid_parameter("capacity must be > 0");
  return capacity;
}

// Position and fill count of a ring of `capacity` slots. While filling, the
// next store appends (its slot equals `size`); once full it overwrites the
// oldest slot, `position`.
struct Ring {
  std::size_t capacity;
  std::size_t position = 0;
  std::size_t size = 0;

  bool filling() const noexcept { return size < capacity; }
  // Called once the store into slot `position` has succeeded.
  void advance() noexcept {
    if (size < capacity) ++size;
    position = (position + 1) % capacity;
  }
};

// Room for one more element in each of the parallel vectors, reserved before
// any of them changes, so a failed allocation leaves them all alike.
template <class... V>
void make_room(std::size_t capacity, V&... vectors) {
  const std::size_t want = std::min(capacity, std::max(kInitialSlots, 2 * std::max({vectors.size()...})));
  (((vectors.size() == vectors.capacity()) ? vectors.reserve(want) : void()), ...);
}

inline std::size_t initial_reserve(std::size_t capacity) { return std::min(capacity, kInitialSlots); }

// Refuses a batch larger than the store before drawing anything.
inline void check_batch(std::size_t batch_size, std::size_t size) {
  if (batch_size > size)
    throw RlError::invalid_parameter("batch_size (" + std::to_string(batch_size) + ") exceeds buffer length (" +
                                     std::to_string(size) + ")");
}

// u * n truncated toward zero, limited to n - 1 (n > 0): one uniform pick
// among n, for one next_f64 draw.
inline std::size_t pick(double u, std::size_t n) noexcept {
  const double scaled = u * static_cast<double>(n);
  // The product can round up to n itself; compare before converting.
  if (!(scaled < static_cast<double>(n))) return n - 1;
  return std::min(static_cast<std::size_t>(scaled), n - 1);
}

// One index per draw, in draw order, each pick(next_f64, size); calls
// f(index) for each. The size check comes first.
template <class F>
void sample_indices(std::size_t batch_size, std::size_t size, voveve_zida::random::Rng& rng, F&& f) {
  check_batch(batch_size, size);
  for (std::size_t b = 0; b < batch_size; ++b) f(pick(rng.next_f64(), size));
}

// The parallel vectors of a transition store whose actions are of type
// Action (an index, or a vector for continuous control); a drawn batch has the
// same shape.
template <class Action>
struct Transitions {
  std::vector<std::vector<double>> states;
  std::vector<Action> actions;
  std::vector<double> rewards;
  std::vector<std::vector<double>> next_states;
  std::vector<bool> dones;

  void reserve(std::size_t n) {
    states.reserve(n);
    actions.reserve(n);
    rewards.reserve(n);
    next_states.reserve(n);
    dones.reserve(n);
  }

  // Appends while the ring fills, then overwrites its oldest slot; the ring
  // advances once the store has succeeded.
  void store(Ring& ring, std::vector<double> state, Action action, double reward, std::vector<double> next_state,
             bool done) {
    const std::size_t slot = ring.position;
    if (ring.filling()) {
      make_room(ring.capacity, states, actions, rewards, next_states, dones);
      states.push_back(std::move(state));
      actions.push_back(std::move(action));
      rewards.push_back(reward);
      next_states.push_back(std::move(next_state));
      dones.push_back(done);
    } else {
      states[slot] = std::move(state);
      actions[slot] = std::move(action);
      rewards[slot] = reward;
      next_states[slot] = std::move(next_state);
      dones[slot] = done;
    }
    ring.advance();
  }

  // batch_size uniform draws among the first `size` slots, copied in draw order.
  Transitions sample(std::size_t batch_size, std::size_t size, voveve_zida::random::Rng& rng) const {
    check_batch(batch_size, size);
    Transitions b;
    b.reserve(batch_size);
    sample_indices(batch_size, size, rng, [&](std::size_t i) {
      b.states.push_back(states[i]);
      b.actions.push_back(actions[i]);
      b.rewards.push_back(rewards[i]);
      b.next_states.push_back(next_states[i]);
      b.dones.push_back(dones[i]);
    });
    return b;
  }
};

}  // namespace ondrel_rl::internal
