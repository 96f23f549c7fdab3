#pragma once
// f32 tensors held in GPU buffers. Copies share the buffer (and the device), so
// an in-place optimiser step shows through every copy. A tensor without
// elements holds no buffer: the layer refuses zero-size bindings and mappings.
#include <cstdint>
#include <span>
#include <vector>

#include "ondrel_gpu/device.hpp"
#include "voveve_zida/tensor/tensor.hpp"

namespace ondrel_gpu::tensor {

using Shape = std::vector<std::size_t>;

// The largest tensor one buffer holds (256 MiB of f32).
inline constexpr std::uint64_t kMaxElements = 67'108'864;

// The product of the sizes (1 for an empty shape). GpuError::InvalidShape
// "tensor exceeds the GPU buffer limit" above kMaxElements, overflow included.
std::uint64_t checked_numel(const Shape& shape);

class GpuTensor {
 public:
  // A copy of `data` on the device. GpuError::InvalidShape "data length does
  // not match shape" when data.size() differs from the shape's product;
  // base::MemoryLimit naming the size when the upload does not fit (see
  // GpuDevice::create_buffer_init), before anything is allocated.
  static GpuTensor from_slice(const GpuDevice& device, std::span<const float> data, Shape shape);
  static GpuTensor zeros(const GpuDevice& device, Shape shape);

  // A tensor over an existing buffer (null for no elements).
  GpuTensor(device::SharedBuffer buffer, Shape shape, GpuDevice device)
      : buffer_(std::move(buffer)), shape_(std::move(shape)), device_(std::move(device)) {}

  std::uint64_t numel() const noexcept;
  const Shape& shape() const noexcept { return shape_; }
  const GpuDevice& device() const noexcept { return device_; }
  // The buffer; null for a tensor without elements.
  WGPUBuffer buffer() const noexcept { return buffer_ ? buffer_->get() : nullptr; }

  // The values on the host, after all work submitted before on the device.
  voveve_zida::tensor::Tensor<float> to_tensor() const;

 private:
  device::SharedBuffer buffer_;
  Shape shape_;
  GpuDevice device_;
};

// Usages of every tensor buffer: bound as storage, copied from and into.
WGPUBufferUsage tensor_usage();

}  // namespace ondrel_gpu::tensor

namespace ondrel_gpu {
using tensor::GpuTensor;
}  // namespace ondrel_gpu
