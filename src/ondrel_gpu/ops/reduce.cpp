/*
 * Reduces a tensor to one host float by running the sum kernel repeatedly, each pass feeding the
 * next, until one value is left to read back; mean builds on that sum.
 */
#include "ondrel_gpu/ops/reduce.hpp"

#include <limits>

#include "ondrel_gpu/internal/dispatch.hpp"

namespace ondrel_gpu::ops {

float sum(const GpuTensor& input) {
  std::uint64_t n = input.numel();
  if (n == 0) return 0.0f;
  const GpuDevice& device = input.device();
  WGPUBuffer current = input.buffer();
  layer::Owned<WGPUBuffer> partial;  // the previous pass's output, read by the next
  // 70,000 values shrink to 274, then 2, then 1.
  while (n > 1) {
    const std::uint32_t groups = dispatch::groups_1d(n);  // only the first pass can exceed it
    layer::Owned<WGPUBuffer> out = device.create_buffer(std::uint64_t{groups} * sizeof(float),
                                                        WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc);
    const WGPUBuffer bindings[] = {current, out.get()};
    device.dispatch("reduction", "sum_kernel", bindings, {groups, 1, 1});
    partial = std::move(out);
    current = partial.get();
    n = groups;
  }
  return device.read_buffer(current, 1)[0];
}

float mean(const GpuTensor& input) {
  const std::uint64_t n = input.numel();
  if (n == 0) return std::numeric_limits<float>::quiet_NaN();
  // The cast is exact, since sum has already thrown for counts above 16,776,960, below 2^24.
  return sum(input) / static_cast<float>(n);
}

}  // namespace ondrel_gpu::ops
