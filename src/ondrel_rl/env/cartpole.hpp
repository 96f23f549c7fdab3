#pragma once
// A pole balanced on a cart, one explicit Euler step of 0.02 s per action:
// action 1 pushes right, any other action pushes left.
#include <cstddef>
#include <vector>

#include "ondrel_rl/env/environment.hpp"

namespace ondrel_rl::env::cartpole {

class CartPole {
 public:
  // The all-zero state, which differs from the reset state (angle 0.05).
  CartPole() = default;

  std::vector<double> reset();
  StepResult step(const std::size_t& action);

  bool is_done() const noexcept { return done_; }
  std::size_t steps() const noexcept { return steps_; }

  double x = 0.0, x_dot = 0.0, theta = 0.0, theta_dot = 0.0;

 private:
  std::size_t steps_ = 0;
  bool done_ = false;
};

}  // namespace ondrel_rl::env::cartpole

namespace ondrel_rl::env {
using cartpole::CartPole;
}  // namespace ondrel_rl::env
