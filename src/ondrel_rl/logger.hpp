#pragma once
// Per-episode bookkeeping of a training run: the total reward and the length
// of every finished episode, and the running sums of the episode in progress.
#include <cstdint>
#include <vector>

namespace ondrel_rl::logger {

class EpisodeLogger {
 public:
  void log_step(double reward) noexcept {
    current_reward_ += reward;
    ++current_length_;
  }
  // Records the running episode (also one without steps) and restarts the sums.
  void end_episode();
  // The mean of the last min(last_n, episodes) rewards; 0.0 with no finished
  // episode, NaN for last_n 0 otherwise.
  double mean_reward(std::uint64_t last_n) const noexcept;

  std::uint64_t total_episodes() const noexcept { return episode_rewards_.size(); }
  const std::vector<double>& episode_rewards() const noexcept { return episode_rewards_; }
  const std::vector<std::uint64_t>& episode_lengths() const noexcept { return episode_lengths_; }
  double current_reward() const noexcept { return current_reward_; }
  std::uint64_t current_length() const noexcept { return current_length_; }

 private:
  std::vector<double> episode_rewards_;
  std::vector<std::uint64_t> episode_lengths_;
  double current_reward_ = 0.0;
  std::uint64_t current_length_ = 0;
};

}  // namespace ondrel_rl::logger

namespace ondrel_rl {
using logger::EpisodeLogger;
}  // namespace ondrel_rl
