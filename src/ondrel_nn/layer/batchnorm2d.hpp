#pragma once
// Batch normalisation per channel of [N, C, H, W] data: the statistics run
// over the batch and all spatial positions of a channel. Modes and running
// statistics as BatchNorm1d.
#include <cstddef>
#include <vector>

#include "ondrel_nn/internal/batch_stats.hpp"
#include "ondrel_nn/layer/layer.hpp"

namespace ondrel_nn::layer::batchnorm2d {

class BatchNorm2d final : public Layer {
 public:
  explicit BatchNorm2d(std::size_t num_channels) : state_(batch_stats::initial(num_channels)) {}

  // x [N, num_channels, H, W] (further axes of size 1 are allowed). Fewer than
  // four axes or another channel count: ShapeMismatch {expected:
  // [0, num_channels, 0, 0]}; further axes holding other than one element:
  // CoreError InvalidShape.
  Variable forward(const Variable& x) const override;
  std::vector<Variable> parameters() const override { return {state_.gamma, state_.beta}; }
  void train() override { state_.training = true; }
  void eval() override { state_.training = false; }

  bool training() const noexcept { return state_.training; }
  const std::vector<double>& running_mean() const noexcept { return state_.running_mean; }
  const std::vector<double>& running_var() const noexcept { return state_.running_var; }

 private:
  mutable batch_stats::State state_;
};

}  // namespace ondrel_nn::layer::batchnorm2d
