#pragma once
// The computation both batch-normalisation layers share, on an input viewed
// as [N, C, P]: per channel c the statistics run over the N * P elements
// (n outer, p inner).
#include <cstddef>
#include <vector>

#include "ondrel_nn/variable.hpp"

namespace ondrel_nn::batch_stats {

// The layer state the pass reads and, in training mode, updates.
struct State {
  Variable gamma;
  Variable beta;
  std::vector<double> running_mean;
  std::vector<double> running_var;
  bool training = true;
};

inline constexpr double kEps = 1e-5;
inline constexpr double kMomentum = 0.1;

// Training mode: batch mean and population variance, and the running
// statistics move towards the batch's (mean by momentum; variance towards
// the unbiased batch variance, only when a channel has two elements or more).
// Evaluation mode: the running statistics, and the input gradient is
// gamma * inv * g. x must hold N * C * P values; the output takes `shape`.
Variable forward(const Variable& x, const variable::Shape& shape, std::size_t n, std::size_t c, std::size_t p,
                 State& state);

// CoreError InvalidShape "shape product does not match data length" when the
// axes from `from` on hold other than exactly one element.
void check_unit_tail(const variable::Shape& shape, std::size_t from);

// The state of a new layer: gamma ones, beta zeros, mean 0, variance 1.
State initial(std::size_t channels);

}  // namespace ondrel_nn::batch_stats
