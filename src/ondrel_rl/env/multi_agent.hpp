#pragma once
// Point agents with continuous accelerations in a square arena, sharing one
// reward: minus the sum over landmarks of the distance to the nearest agent.
// Start positions come from the environment's own seeded generator.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "voveve_zida/random/rng.hpp"

namespace ondrel_rl::env::multi_agent {

struct MultiAgentStepResult {
  std::vector<std::vector<double>> observations;
  std::vector<double> rewards;
  std::vector<bool> dones;
  bool all_done = false;
};

using Point = std::pair<double, double>;

class CooperativeNavigation {
 public:
  // Already reset. RlError InvalidParameter "arena_size must be >= 0" for a
  // negative or NaN arena_size (the position clamp needs -arena <= arena);
  // base::MemoryLimit, before allocating, for more than 2047 agents (the
  // observations of one step grow with the square of the agent count).
  CooperativeNavigation(std::size_t num_agents, double arena_size, std::uint64_t seed);
  // The seed and the arena size in swapped places would convert silently.
  template <std::integral S, std::floating_point A>
  CooperativeNavigation(std::size_t, S, A) = delete;

  std::vector<std::vector<double>> reset();
  // One action per agent; a missing action, or one with fewer than two
  // components, leaves that agent's velocity as it is.
  MultiAgentStepResult step(const std::vector<std::vector<double>>& actions);
  std::vector<std::vector<double>> get_observations() const;

  std::size_t num_agents() const noexcept { return num_agents_; }
  double arena_size() const noexcept { return arena_size_; }
  std::size_t steps() const noexcept { return steps_; }
  std::size_t max_steps() const noexcept { return max_steps_; }
  const std::vector<Point>& agent_positions() const noexcept { return agent_positions_; }
  const std::vector<Point>& agent_velocities() const noexcept { return agent_velocities_; }
  const std::vector<Point>& landmark_positions() const noexcept { return landmark_positions_; }

 private:
  double draw_coordinate() noexcept;
  double coverage_cost() const noexcept;

  voveve_zida::random::Rng rng_;
  std::vector<Point> agent_positions_;
  std::vector<Point> agent_velocities_;
  std::vector<Point> landmark_positions_;
  std::size_t num_agents_;
  double arena_size_;
  std::size_t max_steps_ = 100;
  std::size_t steps_ = 0;
};

}  // namespace ondrel_rl::env::multi_agent

namespace ondrel_rl::env {
using multi_agent::CooperativeNavigation;
using multi_agent::MultiAgentStepResult;
}  // namespace ondrel_rl::env
