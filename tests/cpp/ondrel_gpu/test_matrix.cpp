// The matrix kernels' limits, decided by the shapes before any GPU work.
#include <gtest/gtest.h>

#include "ondrel_gpu/device.hpp"
#include "ondrel_gpu/error.hpp"
#include "ondrel_gpu/ops/matrix.hpp"
#include "ondrel_gpu/tensor.hpp"

namespace {

using ondrel_gpu::GpuDevice;
using ondrel_gpu::GpuError;
using ondrel_gpu::GpuTensor;

}  // namespace

namespace {

// Shapes alone decide the matrix limits, before any buffer is touched: the
// tensors below hold no buffer at all.
TEST(MatrixLimits, OperandsAndResultsWithinOneBinding) {
  const GpuDevice device = GpuDevice::create(ONDREL_GPU_NATIVE_LIBRARY);
  auto shaped = [&](std::size_t rows, std::size_t cols) { return GpuTensor(nullptr, {rows, cols}, device); };
  auto refused = [](auto&& call) {
    try {
      call();
      return false;
    } catch (const GpuError& e) {
      return e.display() == "invalid shape: matrix exceeds the GPU dispatch limit";
    }
  };
  using ondrel_gpu::ops::matmul;
  using ondrel_gpu::ops::transpose;
  EXPECT_TRUE(refused([&] { matmul(shaped(8193, 4096), shaped(4096, 1)); }));  // a: 33,558,528 elements
  EXPECT_TRUE(refused([&] { matmul(shaped(1, 4096), shaped(4096, 8193)); }));  // b
  EXPECT_TRUE(refused([&] { matmul(shaped(8193, 1), shaped(1, 4096)); }));     // the result
  EXPECT_TRUE(refused([&] { matmul(shaped(1'048'561, 1), shaped(1, 1)); }));   // rows
  EXPECT_TRUE(refused([&] { transpose(shaped(8193, 4096)); }));
  EXPECT_TRUE(refused([&] { transpose(shaped(1, 1'048'561)); }));
}

}  // namespace
