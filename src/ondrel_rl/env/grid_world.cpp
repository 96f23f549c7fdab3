/*
 * Moves an agent from the top-left cell of a square grid towards the opposite corner, charging 1
 * for each step that does not reach it.
 */
#include "ondrel_rl/env/grid_world.hpp"

#include "ondrel_rl/error.hpp"

namespace ondrel_rl::env::grid_world {

namespace {

std::size_t checked_size(std::size_t size) {
  if (size == 0) throw RlError::invalid_parameter("grid size must be positive");
  if (size > kMaxGridSize) throw RlError::invalid_parameter("grid size must be at most 2147483647");
  return size;
}

}  // namespace

// The size cap keeps the step limit from overflowing a 64-bit size_t: at 2147483647 the product is
// 2^64 - 2^34 + 4. A size of 5 allows 100 steps.
GridWorld::GridWorld(std::size_t size) : size_(checked_size(size)), max_steps_(4 * size * size) {}

std::vector<double> GridWorld::reset() {
  row_ = 0;
  col_ = 0;
  steps_ = 0;
  done_ = false;
  return {0.0};
}

StepResult GridWorld::step(const std::size_t& action) {
  switch (action) {
    case 0:
      if (row_ > 0) --row_;
      break;
    case 1:
      if (row_ + 1 < size_) ++row_;
      break;
    case 2:
      if (col_ > 0) --col_;
      break;
    case 3:
      if (col_ + 1 < size_) ++col_;
      break;
    // An unknown action, like a move into a wall, stays put but still uses up a step.
    default:
      break;
  }
  ++steps_;
  // On a grid of size 1 the start is the goal, so the first step ends the episode with reward 10.
  const bool at_goal = row_ == size_ - 1 && col_ == size_ - 1;
  const bool truncated = steps_ >= max_steps_;
  done_ = at_goal || truncated;
  return {{cell()}, at_goal ? 10.0 : -1.0, at_goal, truncated};
}

}  // namespace ondrel_rl::env::grid_world
