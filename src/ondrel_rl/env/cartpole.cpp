/*
 * Simulates the cart and pole by computing both accelerations from the current state and then
 * advancing it by one time step. Calling reset gives a fixed, slightly tilted start, so equal
 * action sequences give equal episodes. Once an episode has ended, step keeps integrating; the
 * caller must reset.
 */
#include "ondrel_rl/env/cartpole.hpp"

#include <cmath>

namespace ondrel_rl::env::cartpole {

namespace {

constexpr double kTau = 0.02;
constexpr double kGravity = 9.8;
// Includes kPoleMass, and kPoleMassLength is 0.1 * 0.5, so changing the pole's mass means changing
// all three.
constexpr double kTotalMass = 1.1;
constexpr double kPoleMass = 0.1;
constexpr double kHalfLength = 0.5;
constexpr double kPoleMassLength = 0.05;
constexpr double kForce = 10.0;
constexpr double kFourThirds = 1.3333333333333333;
constexpr double kAngleLimit = 0.20943951023931953;  // 12 degrees: 12 * 2 pi / 360
constexpr double kPositionLimit = 2.4;
constexpr std::size_t kMaxSteps = 500;

}  // namespace

std::vector<double> CartPole::reset() {
  x = 0.0;
  x_dot = 0.0;
  theta = 0.05;
  theta_dot = 0.0;
  steps_ = 0;
  done_ = false;
  return {x, x_dot, theta, theta_dot};
}

StepResult CartPole::step(const std::size_t& action) {
  const double force = action == 1 ? kForce : -kForce;
  const double s = std::sin(theta), c = std::cos(theta);
  const double temp = (theta_dot * kPoleMassLength * theta_dot * s + force) / kTotalMass;
  const double theta_acc =
      (kGravity * s - c * temp) / (kHalfLength * (kFourThirds - kPoleMass * c * c / kTotalMass));
  const double x_acc = temp - kPoleMassLength * theta_acc * c / kTotalMass;
  // Positions move with the old velocities, so the order matters: the first push right after reset
  // leaves x at 0 and theta at 0.05 while x_dot becomes about 0.194.
  x += kTau * x_dot;
  x_dot += kTau * x_acc;
  theta += kTau * theta_dot;
  theta_dot += kTau * theta_acc;
  ++steps_;
  // Strict comparisons: a NaN angle or position does not end the episode.
  const bool done = theta < -kAngleLimit || theta > kAngleLimit || std::fabs(x) > kPositionLimit;
  const bool truncated = steps_ >= kMaxSteps;
  done_ = done || truncated;
  return {{x, x_dot, theta, theta_dot}, 1.0, done, truncated};
}

}  // namespace ondrel_rl::env::cartpole
