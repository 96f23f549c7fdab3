/*
 * Creates GPU tensors from host data and copies them back. Both factories validate the shape
 * first, and zeros ends in from_slice, so uploads share one path. Shapes with a zero size get a
 * null buffer.
 */
#include "ondrel_gpu/tensor.hpp"

#include <string>
#include <utility>

#include "base/memory.hpp"

#include "ondrel_gpu/error.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_gpu::tensor {

std::uint64_t checked_numel(const Shape& shape) {
  std::uint64_t n = 1;
  bool over = false;
  for (std::size_t s : shape) {
    if (s == 0) return 0;
    // Keeps scanning past an overflow: a later 0 still makes the tensor empty.
    if (over || s > kMaxElements || n * s > kMaxElements) over = true;
    else n *= s;
  }
  if (over) throw GpuError::invalid_shape("tensor exceeds the GPU buffer limit");
  return n;
}

WGPUBufferUsage tensor_usage() { return WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc; }

std::uint64_t GpuTensor::numel() const noexcept {
  std::uint64_t n = 1;
  for (std::size_t s : shape_) n *= s;  // within kMaxElements by construction
  return n;
}

GpuTensor GpuTensor::from_slice(const GpuDevice& device, std::span<const float> data, Shape shape) {
  const std::uint64_t n = checked_numel(shape);
  if (data.size() != n) throw GpuError::invalid_shape("data length does not match shape");
  if (n == 0) return GpuTensor(nullptr, std::move(shape), device);
  // Shared ownership lets tensor copies refer to one buffer, freed with the last of them.
  auto buffer = std::make_shared<const layer::Owned<WGPUBuffer>>(
      device.create_buffer_init(std::as_bytes(data), tensor_usage()));
  return GpuTensor(std::move(buffer), std::move(shape), device);
}

GpuTensor GpuTensor::zeros(const GpuDevice& device, Shape shape) {
  const std::uint64_t n = checked_numel(shape);
  // Empty shapes skip the memory check, which asks for 13 bytes an element: three 4-byte copies
  // plus a quarter of one as headroom.
  if (n == 0) return GpuTensor(nullptr, std::move(shape), device);
  // The zeros on the host, and then their upload (see create_buffer_init).
  base::require_memory(base::bytes_plus(base::bytes_for(n, 3 * sizeof(float)), n * sizeof(float) / 4),
                       "GPU zeros of " + std::to_string(n) +
                           " values (on the host, a staging copy on the host and the device buffer)");
  const std::vector<float> host(n, 0.0f);
  return from_slice(device, host, std::move(shape));
}

voveve_zida::tensor::Tensor<float> GpuTensor::to_tensor() const {
  // The count comes from shape_, so the values read match the shape given to from_vec.
  std::vector<float> values = device_.read_buffer(buffer(), numel());
  return base::error::rewrap<GpuError>(
      [&] { return voveve_zida::tensor::Tensor<float>::from_vec(std::move(values), shape_); });
}

}  // namespace ondrel_gpu::tensor
