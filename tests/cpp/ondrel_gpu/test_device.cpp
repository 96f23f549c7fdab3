// The adapter description and error texts, shape limits, and the read-back
// on a real device (the one the build's wgpu-native library offers).
#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "base/cancel.hpp"
#include "ondrel_gpu/device.hpp"
#include "ondrel_gpu/error.hpp"
#include "ondrel_gpu/ops/matrix.hpp"
#include "ondrel_gpu/tensor.hpp"
#include "voveve_zida/error/error.hpp"

namespace {

using ondrel_gpu::GpuDevice;
using ondrel_gpu::GpuError;
using ondrel_gpu::GpuInfo;
using ondrel_gpu::GpuTensor;

TEST(GpuInfo, DisplaysNameBackendAndKind) {
  EXPECT_EQ((GpuInfo{"X", "Metal", "IntegratedGpu"}.display()), "X (Metal, IntegratedGpu)");
}

TEST(GpuInfo, NamesTheLayersValues) {
  using ondrel_gpu::device::adapter_type_name;
  using ondrel_gpu::device::backend_name;
  EXPECT_EQ(backend_name(WGPUBackendType_Vulkan), "Vulkan");
  EXPECT_EQ(backend_name(WGPUBackendType_Metal), "Metal");
  EXPECT_EQ(backend_name(WGPUBackendType_D3D12), "Dx12");
  EXPECT_EQ(backend_name(WGPUBackendType_OpenGL), "Gl");
  EXPECT_EQ(backend_name(WGPUBackendType_OpenGLES), "Gl");
  EXPECT_EQ(backend_name(WGPUBackendType_WebGPU), "BrowserWebGpu");
  EXPECT_EQ(backend_name(WGPUBackendType_D3D11), "Empty");
  EXPECT_EQ(backend_name(WGPUBackendType_Null), "Empty");
  EXPECT_EQ(adapter_type_name(WGPUAdapterType_DiscreteGPU), "DiscreteGpu");
  EXPECT_EQ(adapter_type_name(WGPUAdapterType_IntegratedGPU), "IntegratedGpu");
  EXPECT_EQ(adapter_type_name(WGPUAdapterType_CPU), "Cpu");
  EXPECT_EQ(adapter_type_name(WGPUAdapterType_Unknown), "Other");
}

TEST(GpuError, DisplayTexts) {
  EXPECT_STREQ(GpuError::no_adapter().what(), "no suitable GPU adapter found");
  EXPECT_STREQ(GpuError::device_creation("x").what(), "GPU device creation failed: x");
  EXPECT_STREQ(GpuError::dimension_mismatch({2, 3}, {3, 2}).what(), "dimension mismatch: expected [2, 3], got [3, 2]");
  EXPECT_STREQ(GpuError::dimension_mismatch({}, {1}).what(), "dimension mismatch: expected [], got [1]");
  EXPECT_STREQ(GpuError::invalid_shape("data length does not match shape").what(),
               "invalid shape: data length does not match shape");
  EXPECT_STREQ(GpuError::transfer("t").what(), "GPU transfer error: t");
  const auto core = voveve_zida::error::CoreError::invalid_argument("r");
  EXPECT_EQ(GpuError::core(core).display(), std::string("core error: ") + core.what());
}

TEST(GpuTensor, ElementCountsAndTheBufferLimit) {
  using ondrel_gpu::tensor::checked_numel;
  EXPECT_EQ(checked_numel({}), 1u);
  EXPECT_EQ(checked_numel({4, 0}), 0u);
  EXPECT_EQ(checked_numel({1u << 31, 1u << 31, 0}), 0u);  // an empty axis wins over the overflow
  EXPECT_EQ(checked_numel({8192, 8192}), 67'108'864u);
  EXPECT_THROW(checked_numel({8192, 8193}), GpuError);
  EXPECT_THROW(checked_numel({1ull << 32, 1ull << 32}), GpuError);
}

// Declared before any test that loads the library (which stays loaded).
TEST(GpuDevice, MissingLibraryMeansNoAdapter) {
  try {
    GpuDevice::create("/nonexistent/libwgpu_native.so");
    ADD_FAILURE() << "no library, no device";
  } catch (const GpuError& e) {
    EXPECT_EQ(e.kind(), GpuError::Kind::NoAdapter);
  }
}

TEST(GpuDevice, ReadsAPrefixOfABuffer) {
  const GpuDevice device = GpuDevice::create(ONDREL_GPU_NATIVE_LIBRARY);
  const std::vector<float> values{1.5f, 2.5f};
  const GpuTensor t = GpuTensor::from_slice(device, values, {2});
  EXPECT_EQ(device.read_buffer(t.buffer(), 1), std::vector<float>{1.5f});
  EXPECT_EQ(device.read_buffer(t.buffer(), 2), values);
  EXPECT_TRUE(device.read_buffer(t.buffer(), 0).empty());
  try {
    device.read_buffer(t.buffer(), 3);
    ADD_FAILURE() << "a read past the end must fail";
  } catch (const GpuError& e) {
    EXPECT_STREQ(e.what(), "GPU transfer error: read-back past the end of the buffer");
  }
  const auto host = t.to_tensor();
  EXPECT_EQ(host.shape(), (std::vector<std::size_t>{2}));
  EXPECT_EQ(host.data(), values);
}

}  // namespace

namespace {

// Without an uncaptured-error handler the layer aborts the process on a
// failed validation, and on submitting a command buffer whose recording
// failed; both must come back as errors, and the device must stay usable.
TEST(GpuDevice, ValidationFailuresBecomeErrors) {
  const GpuDevice device = GpuDevice::create(ONDREL_GPU_NATIVE_LIBRARY);
  const std::vector<float> values{1.0f, -2.0f};
  const GpuTensor in = GpuTensor::from_slice(device, values, {2});
  auto out = device.create_buffer(8, WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc);
  auto uniform = device.create_buffer_init(std::as_bytes(std::span(values)), WGPUBufferUsage_Uniform);

  const WGPUBuffer wrong_usage[] = {uniform.get(), out.get()};
  EXPECT_THROW(device.dispatch("unary", "relu_kernel", wrong_usage, {1, 1, 1}), GpuError);
  const WGPUBuffer bindings[] = {in.buffer(), out.get()};
  EXPECT_THROW(device.dispatch("unary", "relu_kernel", bindings, {70'000, 1, 1}), GpuError);

  device.dispatch("unary", "relu_kernel", bindings, {1, 1, 1});
  EXPECT_EQ(device.read_buffer(out.get(), 2), (std::vector<float>{1.0f, 0.0f}));
}

}  // namespace

namespace {

bool always_cancel() noexcept { return true; }

// Ctrl-C during a product that takes a good fraction of a second on a CPU
// device: the wait leaves while the submitted block still runs. Returns false
// when the device finished before the wait first looked for Ctrl-C.
bool cancel_a_product(const GpuDevice& device) {
  const std::vector<float> values(550 * 550, 0.5f);
  const GpuTensor a = GpuTensor::from_slice(device, values, {550, 550});
  base::set_cancel_hook(&always_cancel);
  bool cancelled = false;
  try {
    ondrel_gpu::ops::matmul(a, a);
  } catch (const base::Cancelled&) {
    cancelled = true;
  }
  base::set_cancel_hook(nullptr);
  return cancelled;
}

// The left poll ends with its work; the device serves the next call, and its
// release (at the end of the test) waits for the poll rather than pulling the
// device from under it.
TEST(GpuDevice, ACancelledWaitLeavesItsPollToTheDevice) {
  const GpuDevice device = GpuDevice::create(ONDREL_GPU_NATIVE_LIBRARY);
  if (!cancel_a_product(device)) GTEST_SKIP() << "the device finished the product before the first check";
  const std::vector<float> values{1.5f, 2.5f};
  const GpuTensor t = GpuTensor::from_slice(device, values, {2});
  EXPECT_EQ(device.read_buffer(t.buffer(), 2), values);
  EXPECT_TRUE(cancel_a_product(device));
}

// A device still alive when the process exits, with a poll still running: the
// exit joins the poll before the driver's own exit handlers run.
TEST(GpuDevice, ExitsWithAPollStillRunning) {
  static const GpuDevice* kept = new GpuDevice(GpuDevice::create(ONDREL_GPU_NATIVE_LIBRARY));
  if (!cancel_a_product(*kept)) GTEST_SKIP() << "the device finished the product before the first check";
}

}  // namespace
