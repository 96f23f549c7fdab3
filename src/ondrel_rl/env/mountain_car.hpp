#pragma once
// An under-powered car in a valley that must swing back and forth to reach
// the hill top at 0.5. Actions 0, 1, 2 push left, not at all, right; the
// action enters the dynamics as the number (action - 1).
#include <cstddef>
#include <vector>

#include "ondrel_rl/env/environment.hpp"

namespace ondrel_rl::env::mountain_car {

class MountainCar {
 public:
  MountainCar() = default;

  std::vector<double> reset();
  StepResult step(const std::size_t& action);

  bool is_done() const noexcept { return done_; }
  std::size_t steps() const noexcept { return steps_; }

  double position = -0.5, velocity = 0.0;

 private:
  std::size_t steps_ = 0;
  bool done_ = false;
};

}  // namespace ondrel_rl::env::mountain_car

namespace ondrel_rl::env {
using mountain_car::MountainCar;
}  // namespace ondrel_rl::env
