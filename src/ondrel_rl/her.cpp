/*
 * Collects an episode's transitions and, when it ends, writes them to a ring along with copies
 * relabelled with goals the episode achieved. push only appends to the pending episode, so sample
 * sees nothing of it until end_episode runs. Originals and copies both go through store, which
 * keeps the storage and the ring position in step. With a small ring, later copies can overwrite
 * originals of the same episode.
 */
#include "ondrel_rl/her.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "base/memory.hpp"
#include "ondrel_rl/error.hpp"

namespace ondrel_rl::her {

HerStrategy parse_strategy(std::string_view name) {
  // ASCII lower-casing is enough: no other character lower-cases into one of
  // the three names.
  std::string lower(name);
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (lower == "future") return HerStrategy::Future;
  if (lower == "final") return HerStrategy::Final;
  if (lower == "episode") return HerStrategy::Episode;
  throw RlError::refused("strategy must be 'future', 'final', or 'episode'");
}

double exact_goal_reward(std::span<const double> achieved, std::span<const double> desired) noexcept {
  // Goals of different length count as missed; two empty goals count as reached.
  if (achieved.size() != desired.size()) return -1.0;
  for (std::size_t i = 0; i < achieved.size(); ++i)
    if (!(achieved[i] == desired[i])) return -1.0;
  return 0.0;
}

namespace {

// Refuses, before anything is drawn or stored, an episode whose transitions
// and relabelled copies together take more bytes than the process can hold: the
// copies are made one after another, and a k far beyond that would keep the
// call busy for hours. Each copy is counted with the longest goal it can get.
void check_copies_fit(const std::vector<GoalTransition>& e, HerStrategy strategy, std::size_t k) {
  std::size_t longest_goal = 0;
  for (const GoalTransition& t : e) longest_goal = std::max(longest_goal, t.achieved_goal.size());
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < e.size(); ++i) {
    const GoalTransition& t = e[i];
    const std::uint64_t values = base::bytes_plus(
        base::bytes_plus(t.state.size(), t.next_state.size()),
        base::bytes_plus(t.achieved_goal.size(), std::max(t.desired_goal.size(), longest_goal)));
    const std::uint64_t one = base::bytes_plus(sizeof(GoalTransition), base::bytes_for(values, sizeof(double)));
    // Future gives k copies to every transition but the last, which has no successor; the other
    // strategies give one. With 3 transitions and k = 4 the copies are 4, 4 and 0, and the
    // recorded ones bring the total to 11.
    const std::uint64_t copies = strategy != HerStrategy::Future ? 1 : (i + 1 < e.size() ? k : 0);
    bytes = base::bytes_plus(bytes, base::bytes_for(one, base::bytes_plus(copies, 1)));
  }
  base::require_memory(bytes, "an episode of " + std::to_string(e.size()) + " transitions and its relabelled copies");
}

}  // namespace

HerReplayBuffer::HerReplayBuffer(std::size_t capacity, HerStrategy strategy, std::size_t k, RewardFn reward_fn)
    : strategy_(strategy), k_(k), reward_fn_(std::move(reward_fn)), ring_{internal::checked_capacity(capacity)} {
  storage_.reserve(internal::initial_reserve(capacity));
}

void HerReplayBuffer::push(GoalTransition t) { episode_.push_back(std::move(t)); }

void HerReplayBuffer::store(GoalTransition t) {
  // While filling, the new slot is the end of storage_, which equals ring_.position; afterwards
  // the oldest entry is replaced.
  if (ring_.filling()) {
    internal::make_room(ring_.capacity, storage_);
    storage_.push_back(std::move(t));
  } else {
    storage_[ring_.position] = std::move(t);
  }
  ring_.advance();
}

// Only the desired goal and the reward change; done and the other fields keep their recorded
// values.
void HerReplayBuffer::relabel(const GoalTransition& t, const std::vector<double>& goal) {
  GoalTransition copy = t;
  copy.desired_goal = goal;
  copy.reward = reward_fn_(copy.achieved_goal, copy.desired_goal);
  store(std::move(copy));
}

void HerReplayBuffer::end_episode(voveve_zida::random::Rng& rng) {
  check_copies_fit(episode_, strategy_, k_);
  // Taken out only after the memory check has passed. From here the pending list is empty, so an
  // exception from a store or from reward_fn_ does not bring the episode back.
  const std::vector<GoalTransition> e = std::exchange(episode_, {});
  const std::size_t n = e.size();
  if (n == 0) return;
  for (const GoalTransition& t : e) store(t);
  switch (strategy_) {
    case HerStrategy::Future:
      if (k_ == 0) break;
      for (std::size_t i = 0; i + 1 < n; ++i)
        for (std::size_t r = 0; r < k_; ++r) {
          // Picks uniformly among the n - 1 - i later transitions. With n = 5, i = 1 and a draw of
          // 0.5, pick(0.5, 3) is 1, so j = 3.
          const std::size_t j = (i + 1) + internal::pick(rng.next_f64(), n - 1 - i);
          relabel(e[i], e[j].achieved_goal);
        }
      break;
    case HerStrategy::Final:
      for (std::size_t i = 0; i < n; ++i) relabel(e[i], e[n - 1].achieved_goal);
      break;
    case HerStrategy::Episode:
      // The pick covers the whole episode, so a transition may get its own achieved goal or an
      // earlier one. One number is drawn per transition; Final draws none.
      for (std::size_t i = 0; i < n; ++i) relabel(e[i], e[internal::pick(rng.next_f64(), n)].achieved_goal);
      break;
  }
}

std::vector<GoalTransition> HerReplayBuffer::sample(std::size_t batch_size, voveve_zida::random::Rng& rng) const {
  // Checked before the reserve, so an oversized batch is refused without allocating for it.
  internal::check_batch(batch_size, ring_.size);
  std::vector<GoalTransition> out;
  out.reserve(batch_size);
  // Draws are independent, so a batch can hold the same transition twice.
  internal::sample_indices(batch_size, ring_.size, rng, [&](std::size_t i) { out.push_back(storage_[i]); });
  return out;
}

}  // namespace ondrel_rl::her
