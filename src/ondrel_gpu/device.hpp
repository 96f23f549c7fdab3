#pragma once
// The GPU device: a logical device and its queue on the adapter the layer
// chose, with the description of that adapter; the blocking read-back through
// which every value leaves the GPU; and the dispatch of one kernel. Cheap to
// copy: copies share the device, its queue and its kernel cache.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ondrel_gpu/layer/handle.hpp"

namespace ondrel_gpu::device {

struct GpuInfo {
  std::string name;
  std::string backend;      // "Vulkan", "Metal", "Dx12", "Gl", "BrowserWebGpu" or "Empty"
  std::string device_type;  // "DiscreteGpu", "IntegratedGpu", "VirtualGpu", "Cpu" or "Other"

  // "{name} ({backend}, {device_type})"
  std::string display() const;
};

// The layer's back-end and adapter-type values as their names.
std::string backend_name(WGPUBackendType backend);
std::string adapter_type_name(WGPUAdapterType type);

// A buffer shared by the tensors that hold it.
using SharedBuffer = std::shared_ptr<const layer::Owned<WGPUBuffer>>;

// A buffer-to-buffer copy recorded ahead of a dispatch, in the same submission.
struct Copy {
  WGPUBuffer source;
  WGPUBuffer destination;
  std::uint64_t bytes;
};

struct Workgroups {
  std::uint32_t x = 1, y = 1, z = 1;
};

class GpuDevice {
 public:
  struct Context;

  // A new instance, adapter and device through the wgpu-native library at
  // `library_path` (loaded once per process): the adapter comes from the
  // Vulkan, Metal and DirectX 12 back-ends, or from OpenGL where those offer
  // none. GpuError::NoAdapter when the library cannot be loaded or offers no
  // adapter; GpuError::DeviceCreation when the device request fails.
  static GpuDevice create(const std::string& library_path);

  const GpuInfo& info() const noexcept { return info_; }
  // Whether both handles share one device.
  bool same(const GpuDevice& other) const noexcept { return ctx_ == other.ctx_; }

  // `count` f32 values from the start of `buffer`, after all work submitted
  // before. Waits for the device. GpuError::Transfer when the buffer is
  // shorter than `count` values or the mapping fails; no GPU work for 0.
  std::vector<float> read_buffer(WGPUBuffer buffer, std::uint64_t count) const;

  // The buffers are asked of base/memory first, as a CPU device keeps them in
  // the process's memory: base::MemoryLimit naming the size when they do not
  // fit, and when the device finds no memory for them after all.
  // The read-back asks for its staging buffer and its copy the same way.
  //
  // A buffer of `bytes` bytes (STORAGE | COPY_SRC unless told otherwise).
  layer::Owned<WGPUBuffer> create_buffer(std::uint64_t bytes, WGPUBufferUsage usage) const;
  // A buffer holding `bytes`, written at creation (mapped, filled, unmapped),
  // through a staging buffer on the host.
  layer::Owned<WGPUBuffer> create_buffer_init(std::span<const std::byte> bytes, WGPUBufferUsage usage) const;

  // Runs `entry` of the kernel family `family` over `bindings` (binding i of
  // group 0 = bindings[i], whole buffers), after `copies`, in one submission.
  // The family's module and pipeline are compiled once per device. Returns
  // after submission.
  void dispatch(std::string_view family, std::string_view entry, std::span<const WGPUBuffer> bindings,
                Workgroups groups, std::span<const Copy> copies = {}) const;

  // Returns once every submitted piece of work has finished, looking for
  // Ctrl-C (base::Cancelled) while it waits; the work already submitted then
  // still runs to its end on the device, so long operations submit it in
  // short dispatches. read_buffer waits the same way.
  void wait_idle() const;

 private:
  GpuDevice(std::shared_ptr<Context> ctx, GpuInfo info) : ctx_(std::move(ctx)), info_(std::move(info)) {}
  std::shared_ptr<Context> ctx_;
  GpuInfo info_;
};

}  // namespace ondrel_gpu::device

namespace ondrel_gpu {
using device::GpuDevice;
using device::GpuInfo;
}  // namespace ondrel_gpu
