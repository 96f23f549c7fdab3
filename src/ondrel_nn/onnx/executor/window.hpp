#pragma once
// The geometry of a sliding 2-D window shared by Conv and the poolings:
// strides, dilations, begin and end pads (explicit or from auto_pad), the
// output size, and the block of outputs whose windows lie wholly inside the input.
#include <array>
#include <cstddef>
#include <cstdint>

#include "ondrel_nn/onnx/ir.hpp"

namespace ondrel_nn::onnx::executor {

struct WindowAxis {
  std::size_t in = 0;
  std::size_t kernel = 0;
  std::size_t stride = 1;
  std::size_t dilation = 1;
  std::size_t pad_begin = 0;
  std::size_t pad_end = 0;
  std::size_t out = 0;
  // Outputs in [inner_begin, inner_end) read no padding.
  std::size_t inner_begin = 0;
  std::size_t inner_end = 0;

  // Input coordinate of output o and tap k, or -1 on the padding.
  std::int64_t source(std::size_t o, std::size_t k) const noexcept {
    const std::int64_t i = static_cast<std::int64_t>(o * stride + k * dilation) - static_cast<std::int64_t>(pad_begin);
    return i >= 0 && i < static_cast<std::int64_t>(in) ? i : -1;
  }
};

// Reads strides, pads, dilations and auto_pad for inputs of size in[0] × in[1]
// and kernels kernel[0] × kernel[1]; OnnxError "{op}: ..." naming the attribute
// for values that are negative, zero strides or dilations, an unknown
// auto_pad, or a kernel that does not fit the padded input.
std::array<WindowAxis, 2> window_axes(const OnnxNode& node, const std::array<std::size_t, 2>& in,
                                      const std::array<std::size_t, 2>& kernel);

}  // namespace ondrel_nn::onnx::executor
