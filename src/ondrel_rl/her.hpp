#pragma once
// Hindsight experience replay: transitions of the running episode wait in an
// episode list; ending the episode stores them in a ring together with copies
// whose desired goal is replaced by a goal actually achieved in the episode,
// their reward recomputed for it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ondrel_rl/internal/ring.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_rl::her {

struct GoalTransition {
  std::vector<double> state;
  std::uint64_t action = 0;
  double reward = 0.0;
  std::vector<double> next_state;
  bool done = false;
  std::vector<double> desired_goal;
  std::vector<double> achieved_goal;
};

enum class HerStrategy : std::uint8_t { Future, Final, Episode };

// "future", "final" or "episode" in any mix of capital and small letters;
// refused for any other text.
HerStrategy parse_strategy(std::string_view name);

// (achieved goal, desired goal) -> reward of a relabelled transition.
using RewardFn = std::function<double(std::span<const double>, std::span<const double>)>;

// 0.0 when both goals have the same length and are equal element by element
// under IEEE comparison (0.0 equals -0.0, NaN equals nothing), else -1.0.
double exact_goal_reward(std::span<const double> achieved, std::span<const double> desired) noexcept;

class HerReplayBuffer {
 public:
  // RlError InvalidParameter "capacity must be > 0" for capacity 0. Any k is
  // taken: its cost shows only when an episode ends.
  HerReplayBuffer(std::size_t capacity, HerStrategy strategy, std::size_t k, RewardFn reward_fn = exact_goal_reward);

  void push(GoalTransition t);
  // Moves the episode into the ring: the recorded transitions in order, then
  // the relabelled copies, each stored as soon as it is made. Under Future an
  // episode of n transitions makes (n - 1) k copies; when the bytes of the
  // transitions a call makes exceed the machine's memory, base::MemoryLimit is
  // thrown before anything is drawn or stored, and the episode stays pending.
  void end_episode(voveve_zida::random::Rng& rng);
  std::vector<GoalTransition> sample(std::size_t batch_size, voveve_zida::random::Rng& rng) const;

  std::size_t len() const noexcept { return ring_.size; }
  bool is_empty() const noexcept { return ring_.size == 0; }
  std::size_t episode_len() const noexcept { return episode_.size(); }
  std::size_t capacity() const noexcept { return ring_.capacity; }
  std::size_t position() const noexcept { return ring_.position; }
  HerStrategy strategy() const noexcept { return strategy_; }
  std::size_t k() const noexcept { return k_; }
  // The ring by slot.
  const std::vector<GoalTransition>& storage() const noexcept { return storage_; }

 private:
  void store(GoalTransition t);
  void relabel(const GoalTransition& t, const std::vector<double>& goal);

  HerStrategy strategy_;
  std::size_t k_;
  std::vector<GoalTransition> storage_;
  std::vector<GoalTransition> episode_;
  RewardFn reward_fn_;
  internal::Ring ring_;
};

}  // namespace ondrel_rl::her

namespace ondrel_rl {
using her::GoalTransition;
using her::HerReplayBuffer;
using her::HerStrategy;
}  // namespace ondrel_rl
