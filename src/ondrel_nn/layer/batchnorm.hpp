#pragma once
// Normalises each feature of a [batch, features] input over the batch, then
// scales by gamma and shifts by beta per feature. Training mode uses the
// batch's statistics and moves the running statistics towards them
// (momentum 0.1, unbiased variance); evaluation mode uses the running ones.
#include <cstddef>
#include <vector>

#include "ondrel_nn/internal/batch_stats.hpp"
#include "ondrel_nn/layer/layer.hpp"

namespace ondrel_nn::layer::batchnorm {

class BatchNorm1d final : public Layer {
 public:
  // gamma ones, beta zeros (trainable), running mean 0 and variance 1,
  // eps 1e-5, training mode.
  explicit BatchNorm1d(std::size_t num_features) : state_(batch_stats::initial(num_features)) {}

  // x [batch, num_features] (further axes of size 1 are allowed). Fewer than
  // two axes or another feature count: ShapeMismatch {expected:
  // [0, num_features]}; further axes holding other than one element:
  // CoreError InvalidShape.
  Variable forward(const Variable& x) const override;
  std::vector<Variable> parameters() const override { return {state_.gamma, state_.beta}; }
  void train() override { state_.training = true; }
  void eval() override { state_.training = false; }

  bool training() const noexcept { return state_.training; }
  const std::vector<double>& running_mean() const noexcept { return state_.running_mean; }
  const std::vector<double>& running_var() const noexcept { return state_.running_var; }

 private:
  // A training-mode forward updates the running statistics through a shared
  // reference; a layer is used by one thread at a time.
  mutable batch_stats::State state_;
};

}  // namespace ondrel_nn::layer::batchnorm
