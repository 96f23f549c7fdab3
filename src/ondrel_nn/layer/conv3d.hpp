#pragma once
// The trainable 3-D convolution over [N, C, D, H, W] inputs: the column-matrix
// scheme of Conv2d with a depth axis, its three products computed by its own
// loops, every entry a sum over the shared index in increasing order from 0.
#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "ondrel_nn/layer/conv.hpp"
#include "ondrel_nn/layer/layer.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_nn::layer::conv3d {

class Conv3d final : public Layer {
 public:
  // weight [out_channels, in_channels, kd, kh, kw] drawn by kaiming_uniform
  // over [out_channels, in_channels * kd * kh * kw]; stride 1, padding 0,
  // dilation 1.
  Conv3d(std::size_t in_channels, std::size_t out_channels, std::array<std::size_t, 3> kernel, bool bias,
         voveve_zida::random::Rng& rng);

  // x [N, in_channels, D, H, W] -> [N, out_channels, D_out, H_out, W_out]. Not
  // 5-D or another channel count: ShapeMismatch {expected: [0, in_channels, 0,
  // 0, 0]}; an extent smaller than the kernel: ShapeMismatch {expected:
  // [0, in_channels, kd, kh, kw]}.
  Variable forward(const Variable& x) const override;
  std::vector<Variable> parameters() const override;

 private:
  Variable weight_;
  std::optional<Variable> bias_;
  std::size_t in_channels_;
  std::size_t out_channels_;
  std::array<conv::Axis, 3> axes_;
};

}  // namespace ondrel_nn::layer::conv3d
