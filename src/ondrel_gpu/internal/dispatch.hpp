#pragma once
// The pieces every kernel launch of the library shares: workgroup counts within
// the device's limits, output and uniform buffers, and the device check.
#include <cstdint>
#include <span>

#include "ondrel_gpu/tensor.hpp"

namespace ondrel_gpu::dispatch {

inline constexpr std::uint64_t kWorkgroupSize = 256;       // invocations of a 1-D kernel's workgroup
inline constexpr std::uint64_t kMaxWorkgroups = 65'535;    // per dispatch dimension (default limit)
inline constexpr std::uint64_t kMaxBindingElements = 33'554'432;  // 128 MiB of f32 per binding

// n / 256 rounded up. GpuError::InvalidShape "tensor exceeds the GPU dispatch
// limit" beyond 65,535 workgroups (16,776,960 elements).
std::uint32_t groups_1d(std::uint64_t n);

// A tensor-sized output buffer (STORAGE | COPY_DST | COPY_SRC).
layer::Owned<WGPUBuffer> output_buffer(const GpuDevice& device, std::uint64_t numel);

// A uniform buffer holding `bytes`.
layer::Owned<WGPUBuffer> uniform_buffer(const GpuDevice& device, std::span<const std::byte> bytes);
template <class Record>
layer::Owned<WGPUBuffer> uniform(const GpuDevice& device, const Record& record) {
  return uniform_buffer(device, std::as_bytes(std::span<const Record, 1>(&record, 1)));
}

// GpuError::Transfer "operands are on different devices" unless `b` is on a's device.
void check_same_device(const GpuTensor& a, const GpuTensor& b);
void check_same_device(const GpuDevice& a, const GpuTensor& b);

// A new tensor owning `buffer` (null for no elements).
GpuTensor adopt(layer::Owned<WGPUBuffer> buffer, tensor::Shape shape, const GpuDevice& device);

}  // namespace ondrel_gpu::dispatch
