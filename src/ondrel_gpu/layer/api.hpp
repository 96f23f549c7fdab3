#pragma once
// The WebGPU C interface of the wgpu-native shared library, loaded at run time
// (dlopen) so that importing the extension never needs it. One function table
// per process; every GPU call of the library goes through it.
#include <webgpu.h>
#include <wgpu.h>

#include <string>

namespace ondrel_gpu::layer {

// The major version of wgpu-native whose headers this library was built with;
// another major version may lay out the structures differently.
inline constexpr unsigned kNativeMajorVersion = 29;

#define ONDREL_GPU_LAYER_FUNCTIONS(X)                                                                             \
  X(GetVersion) X(CreateInstance) X(InstanceRequestAdapter) X(InstanceProcessEvents) X(InstanceRelease)           \
  X(AdapterGetInfo) X(AdapterInfoFreeMembers) X(AdapterRequestDevice) X(AdapterRelease) X(DeviceGetQueue)         \
  X(DeviceRelease) X(QueueRelease) X(DeviceCreateBuffer) X(BufferRelease) X(BufferGetMappedRange)                 \
  X(BufferGetConstMappedRange) X(BufferUnmap) X(BufferMapAsync) X(BufferGetSize) X(DeviceCreateShaderModule)                       \
  X(ShaderModuleRelease) X(DeviceCreateComputePipeline) X(ComputePipelineRelease)                                 \
  X(ComputePipelineGetBindGroupLayout) X(BindGroupLayoutRelease) X(DeviceCreateBindGroup) X(BindGroupRelease)     \
  X(DeviceCreateCommandEncoder) X(CommandEncoderRelease) X(CommandEncoderBeginComputePass)                        \
  X(ComputePassEncoderSetPipeline) X(ComputePassEncoderSetBindGroup) X(ComputePassEncoderDispatchWorkgroups)      \
  X(ComputePassEncoderEnd) X(ComputePassEncoderRelease) X(CommandEncoderCopyBufferToBuffer)                       \
  X(CommandEncoderFinish) X(CommandBufferRelease) X(QueueSubmit) X(DevicePoll)

struct Api {
#define ONDREL_GPU_LAYER_FIELD(name) decltype(&::wgpu##name) name = nullptr;
  ONDREL_GPU_LAYER_FUNCTIONS(ONDREL_GPU_LAYER_FIELD)
#undef ONDREL_GPU_LAYER_FIELD
};

// Loads the library at `path` on the first successful call and returns its
// table; later calls return the same table whatever their path. Returns null
// when the library cannot be loaded, lacks a function, or is of another major
// version than kNativeMajorVersion.
const Api* load(const std::string& path);

// The loaded table. Only valid once load() has succeeded, which every GPU
// object's existence implies.
const Api& api();

// Whether this process is a child made by fork after the library was loaded.
// Every object of the layer then belongs to the parent: the driver's threads
// that would finish its work are not in the child, so the child must not
// release it (a device's release would wait for that work forever).
bool in_forked_child() noexcept;

// Called in a child made by fork, once the fork is complete (outside fork's own
// handlers). When the child's parent had loaded the library, the child's exit
// from then on flushes the C streams and ends the process with its exit status
// at once, before the exit handlers registered earlier run: among them are the
// drivers' own (the Vulkan driver's, and the GL driver's where that back-end
// was loaded), which in such a child crash or wait forever (the GL driver's
// joins the parent's threads, which the child does not have; the Vulkan
// driver's waits for a thread of a device the child made itself, which never
// ends). What the program registers later, and everything an interpreter does
// before it calls exit (its own exit functions, the flush of its streams),
// still runs. Does nothing in any other process, and registers once per
// process.
void end_forked_child_at_exit() noexcept;

// A text view of a C string for the layer (not owned).
inline WGPUStringView view(const char* s, std::size_t n) { return WGPUStringView{s, n}; }
inline WGPUStringView view(std::string_view s) { return WGPUStringView{s.data(), s.size()}; }
inline std::string text(WGPUStringView v) {
  if (!v.data) return {};
  return v.length == WGPU_STRLEN ? std::string(v.data) : std::string(v.data, v.length);
}

}  // namespace ondrel_gpu::layer
