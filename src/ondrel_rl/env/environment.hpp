#pragma once
// What every single-agent environment offers: reset to the start state, and
// step one discrete action. Callers always know the concrete type.
#include <concepts>
#include <cstddef>
#include <vector>

namespace ondrel_rl::env {

struct StepResult {
  std::vector<double> observation;
  double reward = 0.0;
  bool done = false;       // a terminal state was reached
  bool truncated = false;  // the step limit was reached
};

template <class E>
concept Environment = requires(E e, const std::size_t& action) {
  { e.reset() } -> std::same_as<std::vector<double>>;
  { e.step(action) } -> std::same_as<StepResult>;
};

}  // namespace ondrel_rl::env
