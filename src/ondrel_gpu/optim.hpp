#pragma once
// Optimisers that update parameter tensors in place on the GPU, one kernel
// dispatch per parameter, returning once the work is submitted. Slot i of the
// state belongs to whatever parameter stands at position i of each step; a
// slot is made (zeros, the parameter's shape) at the first step that needs it.
//
// Each step pairs params[i] with grads[i] up to the shorter list and checks
// every pair before any dispatch: more pairs than slots, a gradient or an
// existing state slot with another element count than its parameter
// (GpuError::DimensionMismatch), tensors of another device
// (GpuError::Transfer), parameters beyond one dispatch. Parameters without
// elements are skipped. One tensor may be both parameter and gradient.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ondrel_gpu/tensor.hpp"

namespace ondrel_gpu::optim {

// params -= lr * g, where g = grad (+ weight_decay * param when weight_decay
// > 0), and with momentum > 0: v = momentum * v + g, g = v.
class GpuSGD {
 public:
  GpuSGD(const GpuDevice& device, std::uint64_t num_params, float lr);

  void step(std::span<const GpuTensor> params, std::span<const GpuTensor> grads);

  float lr;
  float momentum = 0.0f;
  float weight_decay = 0.0f;

 private:
  GpuDevice device_;
  std::uint64_t num_params_;
  std::vector<std::optional<GpuTensor>> velocities_;  // grown on demand up to num_params_
};

// Adam with bias corrections 1 - beta^t, t counting step calls (empty ones too).
class GpuAdam {
 public:
  GpuAdam(const GpuDevice& device, std::uint64_t num_params, float lr);

  void step(std::span<const GpuTensor> params, std::span<const GpuTensor> grads);
  std::uint64_t t() const noexcept { return t_; }

  float lr;
  float beta1 = 0.9f;
  float beta2 = 0.999f;
  float eps = 1e-8f;

 private:
  GpuDevice device_;
  std::uint64_t num_params_;
  std::vector<std::optional<GpuTensor>> m_, v_;  // grown on demand up to num_params_
  std::uint64_t t_ = 0;
};

// base^exponent by square-and-multiply in f32 (the reciprocal for a negative
// exponent), the order of the compiler runtime's integer power.
float powi(float base, std::int32_t exponent);

}  // namespace ondrel_gpu::optim

namespace ondrel_gpu {
using optim::GpuAdam;
using optim::GpuSGD;
}  // namespace ondrel_gpu
