#pragma once
// Owning handles to the layer's objects: each releases its object once, when it
// goes. The layer keeps a released object alive while queued work still uses it.
#include <utility>

#include "ondrel_gpu/layer/api.hpp"

namespace ondrel_gpu::layer {

inline void release(WGPUInstance h) { api().InstanceRelease(h); }
inline void release(WGPUAdapter h) { api().AdapterRelease(h); }
inline void release(WGPUDevice h) { api().DeviceRelease(h); }
inline void release(WGPUQueue h) { api().QueueRelease(h); }
inline void release(WGPUBuffer h) { api().BufferRelease(h); }
inline void release(WGPUShaderModule h) { api().ShaderModuleRelease(h); }
inline void release(WGPUComputePipeline h) { api().ComputePipelineRelease(h); }
inline void release(WGPUBindGroupLayout h) { api().BindGroupLayoutRelease(h); }
inline void release(WGPUBindGroup h) { api().BindGroupRelease(h); }
inline void release(WGPUCommandEncoder h) { api().CommandEncoderRelease(h); }
inline void release(WGPUComputePassEncoder h) { api().ComputePassEncoderRelease(h); }
inline void release(WGPUCommandBuffer h) { api().CommandBufferRelease(h); }

template <class H>
class Owned {
 public:
  Owned() = default;
  explicit Owned(H h) noexcept : h_(h) {}
  Owned(Owned&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  H get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != nullptr; }
  // Releases the object; in a child made by fork, only forgets it (see in_forked_child).
  void reset() noexcept {
    if (h_ && !in_forked_child()) release(h_);
    h_ = nullptr;
  }

 private:
  H h_ = nullptr;
};

}  // namespace ondrel_gpu::layer
