/*
 * Sizes dispatches, creates their buffers, refuses operands from different devices and wraps an
 * output buffer as a tensor.
 */
#include "ondrel_gpu/internal/dispatch.hpp"

#include <memory>
#include <utility>

#include "ondrel_gpu/error.hpp"

namespace ondrel_gpu::dispatch {

std::uint32_t groups_1d(std::uint64_t n) {
  // 300 elements give 1 + 1 = 2 groups; testing the remainder avoids the overflow that adding 255
  // first could cause.
  const std::uint64_t groups = n / kWorkgroupSize + (n % kWorkgroupSize != 0 ? 1 : 0);
  if (groups > kMaxWorkgroups) throw GpuError::invalid_shape("tensor exceeds the GPU dispatch limit");
  // The limit check above keeps this narrowing lossless.
  return static_cast<std::uint32_t>(groups);
}

layer::Owned<WGPUBuffer> output_buffer(const GpuDevice& device, std::uint64_t numel) {
  return device.create_buffer(numel * sizeof(float), tensor::tensor_usage());
}

layer::Owned<WGPUBuffer> uniform_buffer(const GpuDevice& device, std::span<const std::byte> bytes) {
  return device.create_buffer_init(bytes, WGPUBufferUsage_Uniform);
}

void check_same_device(const GpuDevice& a, const GpuTensor& b) {
  if (!a.same(b.device())) throw GpuError::transfer("operands are on different devices");
}

void check_same_device(const GpuTensor& a, const GpuTensor& b) { check_same_device(a.device(), b); }

GpuTensor adopt(layer::Owned<WGPUBuffer> buffer, tensor::Shape shape, const GpuDevice& device) {
  device::SharedBuffer shared;
  // A null buffer leaves the shared pointer null, rather than pointing at an empty handle.
  if (buffer) shared = std::make_shared<const layer::Owned<WGPUBuffer>>(std::move(buffer));
  return GpuTensor(std::move(shared), std::move(shape), device);
}

}  // namespace ondrel_gpu::dispatch
