/*
 * Simulates agents that share one reward for covering landmarks, with as many landmarks as agents.
 * Construction checks its arguments and calls reset, which draws the layout from the member
 * generator. A step moves all agents first, then computes the reward and the observations from the
 * new positions, so both describe the same state. The vectors keep num_agents_ entries throughout,
 * which lets the loops index them without checks.
 */
#include "ondrel_rl/env/multi_agent.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "base/memory.hpp"
#include "ondrel_rl/error.hpp"

namespace ondrel_rl::env::multi_agent {

namespace {

constexpr double kDt = 0.1;
constexpr double kDamping = 0.9;

double checked_arena(double arena_size) {
  if (!(arena_size >= 0.0)) throw RlError::invalid_parameter("arena_size must be >= 0");
  return arena_size;
}

// Every agent observes every landmark and every other agent: a step hands out
// num_agents * (4 num_agents + 2) values. Past this many the environment is
// refused (base::MemoryLimit) before anything is allocated, instead of growing a
// quadratic observation table until the machine runs out of memory.
constexpr std::size_t kMaxObservationValues = std::size_t{1} << 24;

// 2047 agents give 2047 * 8190 = 16764930 values and pass; 2048 give 2048 * 8194 = 16781312 and
// are refused.
std::size_t checked_agents(std::size_t num_agents) {
  // num_agents <= 2^24 keeps the product below 2^64.
  if (num_agents > kMaxObservationValues || num_agents * (4 * num_agents + 2) > kMaxObservationValues)
    throw base::MemoryLimit("a cooperative navigation of " + std::to_string(num_agents) +
                            " agents hands out more than 16777216 observation values per step");
  return num_agents;
}

}  // namespace

// Members initialise in declaration order, so the agent count is checked before the first vector
// is allocated. The arena size is checked after the vectors but before reset uses it.
CooperativeNavigation::CooperativeNavigation(std::size_t num_agents, double arena_size, std::uint64_t seed)
    : rng_(seed),
      agent_positions_(checked_agents(num_agents)),
      agent_velocities_(num_agents),
      landmark_positions_(num_agents),
      num_agents_(num_agents),
      arena_size_(checked_arena(arena_size)) {
  reset();
}

// Maps a draw u to (2u - 1) * arena_size_: with an arena of 2, a draw of 0.25 gives -1.
double CooperativeNavigation::draw_coordinate() noexcept { return (rng_.next_f64() * 2.0 - 1.0) * arena_size_; }

// The generator is not reseeded, so a later reset continues its sequence. The draw order, agent x
// and y then landmark x and y, decides which layout a seed produces.
std::vector<std::vector<double>> CooperativeNavigation::reset() {
  steps_ = 0;
  for (std::size_t i = 0; i < num_agents_; ++i) {
    const double ax = draw_coordinate();
    const double ay = draw_coordinate();
    agent_positions_[i] = {ax, ay};
    agent_velocities_[i] = {0.0, 0.0};
    const double lx = draw_coordinate();
    const double ly = draw_coordinate();
    landmark_positions_[i] = {lx, ly};
  }
  return get_observations();
}

std::vector<std::vector<double>> CooperativeNavigation::get_observations() const {
  std::vector<std::vector<double>> out(num_agents_);
  for (std::size_t i = 0; i < num_agents_; ++i) {
    const auto [ax, ay] = agent_positions_[i];
    std::vector<double>& o = out[i];
    // Own position and velocity take 4 values, landmarks 2n and the other agents 2(n - 1),
    // together 4n + 2.
    o.reserve(4 * num_agents_ + 2);
    o.push_back(ax);
    o.push_back(ay);
    o.push_back(agent_velocities_[i].first);
    o.push_back(agent_velocities_[i].second);
    for (const auto& [lx, ly] : landmark_positions_) {
      o.push_back(lx - ax);
      o.push_back(ly - ay);
    }
    for (std::size_t j = 0; j < num_agents_; ++j) {
      if (j == i) continue;
      o.push_back(agent_positions_[j].first - ax);
      o.push_back(agent_positions_[j].second - ay);
    }
  }
  return out;
}

// One agent may be the nearest to several landmarks; nothing forces a one-to-one assignment.
double CooperativeNavigation::coverage_cost() const noexcept {
  double cost = 0.0;
  for (const auto& [lx, ly] : landmark_positions_) {
    double nearest = std::numeric_limits<double>::infinity();
    for (const auto& [ax, ay] : agent_positions_) {
      const double dx = lx - ax, dy = ly - ay;
      const double d = std::sqrt(dx * dx + dy * dy);
      if (d < nearest) nearest = d;  // a NaN distance never compares less
    }
    cost += nearest;
  }
  return cost;
}

MultiAgentStepResult CooperativeNavigation::step(const std::vector<std::vector<double>>& actions) {
  for (std::size_t i = 0; i < num_agents_; ++i) {
    auto& [vx, vy] = agent_velocities_[i];
    if (i < actions.size() && actions[i].size() >= 2) {
      // From rest, a full push of 1 gives (0 + 1) * 0.9 = 0.9 and moves the agent 0.09. Damping
      // applies only here, so an agent without a usable action coasts at constant velocity.
      vx = (vx + std::clamp(actions[i][0], -1.0, 1.0)) * kDamping;
      vy = (vy + std::clamp(actions[i][1], -1.0, 1.0)) * kDamping;
    }
    auto& [px, py] = agent_positions_[i];
    px = std::clamp(px + kDt * vx, -arena_size_, arena_size_);
    py = std::clamp(py + kDt * vy, -arena_size_, arena_size_);
  }
  ++steps_;
  const double reward = -coverage_cost();
  const bool all_done = steps_ >= max_steps_;
  return {get_observations(), std::vector<double>(num_agents_, reward), std::vector<bool>(num_agents_, all_done),
          all_done};
}

}  // namespace ondrel_rl::env::multi_agent
