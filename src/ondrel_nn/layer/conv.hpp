#pragma once
// Trainable convolutions over channel-first data (cross-correlation: the
// kernel is not flipped), with a per-output-channel bias. Conv2d unfolds the
// input into a column matrix (im2col), multiplies it with the weight matrix by
// the tensor core's gemm and folds gradients back (col2im); Conv1d is a Conv2d
// with a kernel height of 1 between two differentiable reshapes.
#include <cstddef>
#include <optional>
#include <vector>

#include "ondrel_nn/layer/layer.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_nn::layer::conv {

// One spatial axis of a convolution: the kernel size and the stride, padding
// and dilation that the general output-size formula uses.
struct Axis {
  std::size_t kernel;
  std::size_t stride = 1;
  std::size_t padding = 0;
  std::size_t dilation = 1;

  // The input extent with padding on both sides must cover the dilated
  // kernel; then out = (in + 2 * padding - dilation * (kernel - 1) - 1) / stride + 1.
  bool covers(std::size_t in) const noexcept;
  std::size_t out(std::size_t in) const noexcept;
};

class Conv2d final : public Layer {
 public:
  // weight [out_channels, in_channels, kernel_h, kernel_w] drawn by
  // kaiming_uniform over [out_channels, in_channels * kernel_h * kernel_w];
  // stride 1, padding 0, dilation 1. Products that cannot be held throw
  // base::MemoryLimit.
  Conv2d(std::size_t in_channels, std::size_t out_channels, std::size_t kernel_h, std::size_t kernel_w, bool bias,
         voveve_zida::random::Rng& rng);

  // x [N, in_channels, H, W] -> [N, out_channels, H_out, W_out]. Not 4-D or
  // another channel count: ShapeMismatch {expected: [0, in_channels, 0, 0]};
  // a spatial extent smaller than the kernel: ShapeMismatch {expected:
  // [0, in_channels, kernel_h, kernel_w]}.
  Variable forward(const Variable& x) const override;
  std::vector<Variable> parameters() const override;

  std::size_t in_channels() const noexcept { return in_channels_; }
  std::size_t out_channels() const noexcept { return out_channels_; }

 private:
  Variable weight_;
  std::optional<Variable> bias_;
  std::size_t in_channels_;
  std::size_t out_channels_;
  Axis h_;
  Axis w_;
};

class Conv1d final : public Layer {
 public:
  // The inner Conv2d (in_channels, out_channels, 1, kernel_size): its weight is
  // [out_channels, in_channels, 1, kernel_size].
  Conv1d(std::size_t in_channels, std::size_t out_channels, std::size_t kernel_size, bool bias,
         voveve_zida::random::Rng& rng);

  // x [B, C, L] -> [B, out_channels, L - kernel_size + 1]. Not 3-D:
  // ShapeMismatch {expected: [0, 0, 0]}; the inner layer's errors name the
  // 4-D view [B, C, 1, L]. The view is a differentiable reshape of x, so x
  // receives its gradient.
  Variable forward(const Variable& x) const override;
  std::vector<Variable> parameters() const override { return inner_.parameters(); }

 private:
  Conv2d inner_;
};

}  // namespace ondrel_nn::layer::conv
