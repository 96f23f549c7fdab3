/*
 * Integrates the car's motion one step per action: velocity changes first, then position uses the
 * new velocity, and every step costs -1.
 */
#include "ondrel_rl/env/mountain_car.hpp"

#include <algorithm>
#include <cmath>

namespace ondrel_rl::env::mountain_car {

namespace {

constexpr double kMinPosition = -1.2;
constexpr double kMaxPosition = 0.6;
constexpr double kMaxSpeed = 0.07;
constexpr double kGoal = 0.5;
constexpr double kForce = 0.001;
constexpr double kGravity = 0.0025;
constexpr std::size_t kMaxSteps = 200;

}  // namespace

std::vector<double> MountainCar::reset() {
  position = -0.5;
  velocity = 0.0;
  steps_ = 0;
  done_ = false;
  return {position, velocity};
}

StepResult MountainCar::step(const std::size_t& action) {
  // The action becomes a double before 1 is subtracted: action 0 gives -1.
  const double push = static_cast<double>(action) - 1.0;
  // From rest at -0.5, action 2 gives cos(-1.5) * -0.0025 + 0.001, about 0.00082.
  velocity = std::cos(3.0 * position) * (-kGravity) + push * kForce + velocity;
  velocity = std::clamp(velocity, -kMaxSpeed, kMaxSpeed);
  position = std::clamp(position + velocity, kMinPosition, kMaxPosition);
  // Hitting the left wall stops the car, so no stored speed holds it there.
  if (position <= kMinPosition) velocity = 0.0;
  ++steps_;
  // Both flags can be true when the goal is reached on step 200.
  const bool done = position >= kGoal;
  const bool truncated = steps_ >= kMaxSteps;
  done_ = done || truncated;
  return {{position, velocity}, -1.0, done, truncated};
}

}  // namespace ondrel_rl::env::mountain_car
