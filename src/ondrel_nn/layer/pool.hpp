#pragma once
// Average and maximum pooling over channel-first data. The 2-D pools do the
// work; a 1-D pool is a 2-D pool of kernel height 1 between two
// differentiable reshapes, so its input receives its gradient. Windows skip
// positions outside the input: padding contributes no values, and the
// average divides by the number of in-bounds elements.
#include <cstddef>

#include "ondrel_nn/layer/layer.hpp"

namespace ondrel_nn::layer::pool {

// The six sizes of a 2-D window: kernel, stride (0 stored as 1 by the
// builders) and padding, per axis (height, width).
struct Window {
  std::size_t kernel_h;
  std::size_t kernel_w;
  std::size_t stride_h;
  std::size_t stride_w;
  std::size_t padding_h = 0;
  std::size_t padding_w = 0;
};

namespace detail {

// Shared by the two 2-D pools: the window and the builders.
class Pool2dBase : public Layer {
 public:
  const Window& window() const noexcept { return win_; }
  std::vector<Variable> parameters() const override { return {}; }

 protected:
  Pool2dBase(std::size_t kernel_h, std::size_t kernel_w) : win_{kernel_h, kernel_w, kernel_h, kernel_w} {}
  Window win_;
};

}  // namespace detail

// Forward of both 2-D pools: x [N, C, H, W] -> [N, C, H_out, W_out] with
// out = (in + 2 * padding - kernel) / stride + 1. Not 4-D: ShapeMismatch
// {expected: [0, 0, 0, 0]}; a kernel of 0 or larger than the padded input:
// InvalidParameter {name: "kernel_size"}, before anything is allocated.
class AvgPool2d final : public detail::Pool2dBase {
 public:
  AvgPool2d(std::size_t kernel_h, std::size_t kernel_w) : Pool2dBase(kernel_h, kernel_w) {}
  [[nodiscard]] AvgPool2d set_stride(std::size_t stride_h, std::size_t stride_w) const;
  [[nodiscard]] AvgPool2d set_padding(std::size_t padding_h, std::size_t padding_w) const;
  // Each window's in-bounds elements summed row by row, divided by their
  // count; 0 for a window without any. The gradient shares g out equally.
  Variable forward(const Variable& x) const override;
};

class MaxPool2d final : public detail::Pool2dBase {
 public:
  MaxPool2d(std::size_t kernel_h, std::size_t kernel_w) : Pool2dBase(kernel_h, kernel_w) {}
  [[nodiscard]] MaxPool2d set_stride(std::size_t stride_h, std::size_t stride_w) const;
  [[nodiscard]] MaxPool2d set_padding(std::size_t padding_h, std::size_t padding_w) const;
  // The first strictly greatest in-bounds element in row-by-row order (NaN is
  // never chosen); -inf for a window without a candidate. The gradient goes
  // to the chosen element only; a window without one passes none.
  Variable forward(const Variable& x) const override;
};

// x [B, C, L] -> [B, C, (L - kernel_size) / stride + 1]. Not 3-D:
// ShapeMismatch {expected: [0, 0, 0]}; the kernel check as in 2-D.
class AvgPool1d final : public Layer {
 public:
  explicit AvgPool1d(std::size_t kernel_size) : inner_(1, kernel_size) {}
  [[nodiscard]] AvgPool1d set_stride(std::size_t stride) const;
  Variable forward(const Variable& x) const override;
  std::vector<Variable> parameters() const override { return {}; }
  const Window& window() const noexcept { return inner_.window(); }

 private:
  explicit AvgPool1d(AvgPool2d inner) : inner_(inner) {}
  AvgPool2d inner_;
};

class MaxPool1d final : public Layer {
 public:
  explicit MaxPool1d(std::size_t kernel_size) : inner_(1, kernel_size) {}
  [[nodiscard]] MaxPool1d set_stride(std::size_t stride) const;
  Variable forward(const Variable& x) const override;
  std::vector<Variable> parameters() const override { return {}; }
  const Window& window() const noexcept { return inner_.window(); }

 private:
  explicit MaxPool1d(MaxPool2d inner) : inner_(inner) {}
  MaxPool2d inner_;
};

}  // namespace ondrel_nn::layer::pool
