// The f32 integer power behind Adam's bias corrections: square-and-multiply in
// the compiler runtime's order, not a double-precision pow.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "ondrel_gpu/device.hpp"
#include "ondrel_gpu/optim.hpp"
#include "ondrel_gpu/tensor.hpp"

namespace {

using ondrel_gpu::optim::powi;

// The runtime's loop written out for one exponent: r *= a on odd bits, a *= a between.
float by_hand_13(float a) {
  float r = 1.0f;
  r *= a;      // b = 13, odd
  a *= a;      // b = 6
  a *= a;      // b = 3 (6 even: no multiply)
  r *= a;      // odd
  a *= a;      // b = 1
  return r * a;
}

TEST(Powi, FollowsSquareAndMultiply) {
  EXPECT_EQ(std::bit_cast<std::uint32_t>(powi(0.999f, 13)), std::bit_cast<std::uint32_t>(by_hand_13(0.999f)));
  EXPECT_EQ(powi(0.9f, 1), 0.9f);
  EXPECT_EQ(powi(0.9f, 2), 0.9f * 0.9f);
  EXPECT_EQ(powi(2.0f, 0), 1.0f);
  EXPECT_EQ(powi(2.0f, -3), 0.125f);
  EXPECT_EQ(powi(0.5f, 30), 0x1p-30f);
}

}  // namespace

namespace {

using ondrel_gpu::GpuDevice;
using ondrel_gpu::GpuSGD;
using ondrel_gpu::GpuTensor;

// Momentum switched on after a plain step: the velocity starts from zeros at
// the first step with momentum; copies of the parameter share its buffer.
TEST(GpuSGD, VelocityFromTheFirstStepWithMomentum) {
  const GpuDevice device = GpuDevice::create(ONDREL_GPU_NATIVE_LIBRARY);
  const std::vector<float> one{1.0f}, half{0.5f};
  const GpuTensor p = GpuTensor::from_slice(device, one, {1});
  const GpuTensor copy = p;
  const GpuTensor g = GpuTensor::from_slice(device, half, {1});
  GpuSGD sgd(device, 1, 0.1f);
  sgd.step({&p, 1}, {&g, 1});
  EXPECT_EQ(copy.to_tensor().data(), std::vector<float>{1.0f - 0.1f * 0.5f});
  sgd.momentum = 0.9f;
  sgd.step({&p, 1}, {&g, 1});  // v = 0.5
  sgd.step({&p, 1}, {&g, 1});  // v = 0.9 * 0.5 + 0.5
  const float v2 = 0.9f * 0.5f + 0.5f;
  EXPECT_EQ(copy.to_tensor().data(), std::vector<float>{1.0f - 0.1f * 0.5f - 0.1f * 0.5f - 0.1f * v2});
}

}  // namespace
