#pragma once
// A square grid walked from the corner (0, 0) to the opposite corner. Actions
// 0, 1, 2, 3 move up, down, left, right; a move into the border, or any other
// action, leaves the agent in place. The observation is the cell index.
#include <cstddef>
#include <vector>

#include "ondrel_rl/env/environment.hpp"

namespace ondrel_rl::env::grid_world {

// Larger grids would overflow the step limit 4 * size * size.
inline constexpr std::size_t kMaxGridSize = 2147483647;

class GridWorld {
 public:
  // RlError InvalidParameter "grid size must be positive" for size 0, "grid
  // size must be at most 2147483647" above kMaxGridSize.
  explicit GridWorld(std::size_t size);

  std::vector<double> reset();
  StepResult step(const std::size_t& action);

  bool is_done() const noexcept { return done_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t row() const noexcept { return row_; }
  std::size_t col() const noexcept { return col_; }
  std::size_t steps() const noexcept { return steps_; }
  std::size_t max_steps() const noexcept { return max_steps_; }
  const std::vector<std::size_t>& observation_shape() const noexcept { return observation_shape_; }

 private:
  double cell() const noexcept { return static_cast<double>(row_ * size_ + col_); }

  std::vector<std::size_t> observation_shape_{1};
  std::size_t size_;
  std::size_t row_ = 0, col_ = 0;
  std::size_t steps_ = 0;
  std::size_t max_steps_;
  bool done_ = false;
};

}  // namespace ondrel_rl::env::grid_world

namespace ondrel_rl::env {
using grid_world::GridWorld;
}  // namespace ondrel_rl::env
