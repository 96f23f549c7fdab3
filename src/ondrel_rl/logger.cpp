/*
 * Closes episodes into two parallel lists of rewards and lengths, and averages the most recent
 * rewards.
 */
#include "ondrel_rl/logger.hpp"

#include <algorithm>

namespace ondrel_rl::logger {

void EpisodeLogger::end_episode() {
  // Reserve both first so that a failed allocation leaves the lists equally long.
  if (episode_rewards_.size() == episode_rewards_.capacity()) {
    const std::size_t want = std::max<std::size_t>(16, 2 * episode_rewards_.size());
    episode_rewards_.reserve(want);
    episode_lengths_.reserve(want);
  } else if (episode_lengths_.size() == episode_lengths_.capacity()) {
    // Lets the lengths catch up when an earlier call grew the rewards but failed on the second
    // reserve.
    episode_lengths_.reserve(episode_rewards_.capacity());
  }
  episode_rewards_.push_back(current_reward_);
  episode_lengths_.push_back(current_length_);
  current_reward_ = 0.0;
  current_length_ = 0;
}

double EpisodeLogger::mean_reward(std::uint64_t last_n) const noexcept {
  const std::size_t n = episode_rewards_.size();
  if (n == 0) return 0.0;
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(last_n, n));
  // Negative zero is the exact identity of addition, so rewards that are all -0.0 average to -0.0.
  double sum = -0.0;
  for (std::size_t i = n - k; i < n; ++i) sum += episode_rewards_[i];
  return sum / static_cast<double>(k);
}

}  // namespace ondrel_rl::logger
