#include "ondrel_gpu/device.hpp"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "base/left_threads.hpp"
#include "ondrel_gpu/error.hpp"
#include "ondrel_gpu/internal/kernels.hpp"
#include "ondrel_gpu/internal/quiet_display_probe.hpp"

namespace ondrel_gpu::device {

namespace {

// How long device creation waits for the layer's answers before giving up
// (the native layer answers at once; this only guards against a hang).
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::uint64_t kFloatBytes = sizeof(float);

struct Pipeline {
  layer::Owned<WGPUComputePipeline> pipeline;
  layer::Owned<WGPUBindGroupLayout> layout;
};

}  // namespace

struct GpuDevice::Context {
  layer::Owned<WGPUDevice> device;
  layer::Owned<WGPUQueue> queue;

  // The layer reports a failed validation to the uncaptured-error callback
  // (without one it aborts the process); the text waits here until the call
  // that caused it checks.
  std::mutex error_mutex;
  std::optional<std::string> error;
  bool out_of_memory = false;  // the failure was an allocation the device could not serve

  std::mutex cache_mutex;
  std::map<std::string, Pipeline, std::less<>> pipelines;

  // Joins the polls that cancelled waits left (see LeftPolls) before
  // anything of the device goes.
  ~Context();

  std::optional<std::string> take_error() {
    std::lock_guard lock(error_mutex);
    out_of_memory = false;
    return std::exchange(error, std::nullopt);
  }
  // GpuError::Transfer with the layer's text when the last call failed validation.
  void check() {
    if (auto e = take_error()) throw GpuError::transfer(*e);
  }
  // The same after the creation of `what` (naming its size), except that an
  // allocation the device could not serve is base::MemoryLimit.
  void check_allocation(std::string_view what) {
    std::optional<std::string> e;
    bool memory;
    {
      std::lock_guard lock(error_mutex);
      memory = std::exchange(out_of_memory, false);
      e = std::exchange(error, std::nullopt);
    }
    if (e && memory)
      throw base::MemoryLimit(std::string(what) + " could not be allocated: the device has no memory left for it");
    if (e) throw GpuError::transfer(*e);
  }
};

namespace {

// The layer's text for an allocation that failed, which it reports as a
// validation error.
constexpr std::string_view kNoMemoryLeft = "Not enough memory left";

void record_error(WGPUDevice const*, WGPUErrorType type, WGPUStringView message, void* userdata1, void*) {
  auto* ctx = static_cast<GpuDevice::Context*>(userdata1);
  std::lock_guard lock(ctx->error_mutex);
  if (ctx->error) return;  // the first failure is the cause
  ctx->error = layer::text(message);
  ctx->out_of_memory = type == WGPUErrorType_OutOfMemory || ctx->error->find(kNoMemoryLeft) != std::string::npos;
}

// "a GPU buffer of 1024 bytes".
std::string buffer_text(std::uint64_t bytes) { return "a GPU buffer of " + std::to_string(bytes) + " bytes"; }

// Processes the instance's events until `done`, for at most kRequestTimeout.
template <class Done>
bool wait_for(WGPUInstance instance, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    layer::api().InstanceProcessEvents(instance);
    if (!done()) std::this_thread::yield();
  }
  return true;
}

struct AdapterRequest {
  bool done = false;
  WGPUAdapter adapter = nullptr;
};

struct DeviceRequest {
  bool done = false;
  WGPUDevice device = nullptr;
  std::string message;
};

}  // namespace

std::string GpuInfo::display() const { return name + " (" + backend + ", " + device_type + ")"; }

std::string backend_name(WGPUBackendType backend) {
  switch (backend) {
    case WGPUBackendType_Vulkan: return "Vulkan";
    case WGPUBackendType_Metal: return "Metal";
    case WGPUBackendType_D3D12: return "Dx12";
    case WGPUBackendType_OpenGL:
    case WGPUBackendType_OpenGLES: return "Gl";
    case WGPUBackendType_WebGPU: return "BrowserWebGpu";
    default: return "Empty";
  }
}

std::string adapter_type_name(WGPUAdapterType type) {
  switch (type) {
    case WGPUAdapterType_DiscreteGPU: return "DiscreteGpu";
    case WGPUAdapterType_IntegratedGPU: return "IntegratedGpu";
    case WGPUAdapterType_CPU: return "Cpu";
    default: return "Other";
  }
}

namespace {

// An instance over `backends` and the adapter it offers; no adapter when it
// offers none.
struct Found {
  layer::Owned<WGPUInstance> instance;
  layer::Owned<WGPUAdapter> adapter;
};

Found find_adapter(const layer::Api& api, WGPUInstanceBackend backends, AdapterRequest& areq) {
  WGPUInstanceExtras extras{};
  extras.chain.sType = static_cast<WGPUSType>(WGPUSType_InstanceExtras);
  extras.backends = backends;
  extras.flags = WGPUInstanceFlag_Empty;
  WGPUInstanceDescriptor instance_desc{};
  instance_desc.nextInChain = &extras.chain;
  Found found;
  found.instance = [&] {
    // The loader picks its layers here, once for the instance.
    const internal::QuietDisplayProbe quiet;
    return layer::Owned<WGPUInstance>(api.CreateInstance(&instance_desc));
  }();
  if (!found.instance) return found;

  WGPURequestAdapterOptions options{};
  options.powerPreference = WGPUPowerPreference_HighPerformance;
  options.forceFallbackAdapter = false;
  options.compatibleSurface = nullptr;
  WGPURequestAdapterCallbackInfo acb{};
  acb.mode = WGPUCallbackMode_AllowProcessEvents;
  acb.callback = [](WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView, void* u1, void*) {
    auto* r = static_cast<AdapterRequest*>(u1);
    if (status == WGPURequestAdapterStatus_Success) r->adapter = adapter;
    else if (adapter) layer::release(adapter);
    r->done = true;
  };
  acb.userdata1 = &areq;
  api.InstanceRequestAdapter(found.instance.get(), &options, acb);
  if (wait_for(found.instance.get(), [&] { return areq.done; }) && areq.adapter)
    found.adapter = layer::Owned<WGPUAdapter>(std::exchange(areq.adapter, nullptr));
  return found;
}

}  // namespace

GpuDevice GpuDevice::create(const std::string& library_path) {
  const layer::Api* api = layer::load(library_path);
  if (!api) throw GpuError::no_adapter();
  // The requests outlive the instances: releasing one may still run a pending callback.
  AdapterRequest primary_request;
  AdapterRequest gl_request;
  DeviceRequest dreq;

  // The back-ends of the platforms' own interfaces (Vulkan, Metal, DirectX 12)
  // first, and OpenGL only where they offer no adapter: an OpenGL instance
  // loads the system's GL driver, whose exit handler joins threads of the
  // process that made them, so that a child forked after the device was made
  // crashes at its normal exit. With Vulkan alone that driver is never loaded.
  Found found = find_adapter(*api, WGPUInstanceBackend_Primary, primary_request);
  if (!found.adapter) found = find_adapter(*api, WGPUInstanceBackend_Secondary, gl_request);
  if (!found.adapter) throw GpuError::no_adapter();
  layer::Owned<WGPUInstance> instance = std::move(found.instance);
  layer::Owned<WGPUAdapter> adapter = std::move(found.adapter);

  WGPUAdapterInfo adapter_info{};
  GpuInfo info;
  if (api->AdapterGetInfo(adapter.get(), &adapter_info) == WGPUStatus_Success) {
    info = GpuInfo{layer::text(adapter_info.device), backend_name(adapter_info.backendType),
                   adapter_type_name(adapter_info.adapterType)};
    api->AdapterInfoFreeMembers(adapter_info);
  } else {
    info = GpuInfo{"", "Empty", "Other"};
  }

  auto ctx = std::make_shared<Context>();
  static constexpr std::string_view kLabel = "ondrel-gpu";
  WGPUDeviceDescriptor device_desc{};
  device_desc.label = layer::view(kLabel);
  device_desc.requiredFeatureCount = 0;
  device_desc.requiredLimits = nullptr;  // the WebGPU defaults
  device_desc.uncapturedErrorCallbackInfo.callback = record_error;
  device_desc.uncapturedErrorCallbackInfo.userdata1 = ctx.get();
  WGPURequestDeviceCallbackInfo dcb{};
  dcb.mode = WGPUCallbackMode_AllowProcessEvents;
  dcb.callback = [](WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message, void* u1, void*) {
    auto* r = static_cast<DeviceRequest*>(u1);
    if (status == WGPURequestDeviceStatus_Success) {
      r->device = device;
    } else {
      if (device) layer::release(device);
      r->message = layer::text(message);
    }
    r->done = true;
  };
  dcb.userdata1 = &dreq;
  api->AdapterRequestDevice(adapter.get(), &device_desc, dcb);
  if (!wait_for(instance.get(), [&] { return dreq.done; })) {
    // A device that still arrives would report its errors into the context:
    // keep it for the life of the process.
    static_cast<void>(new std::shared_ptr<Context>(ctx));
    throw GpuError::device_creation("the device request did not complete");
  }
  if (!dreq.device) throw GpuError::device_creation(dreq.message);
  ctx->device = layer::Owned<WGPUDevice>(dreq.device);
  ctx->queue = layer::Owned<WGPUQueue>(api->DeviceGetQueue(ctx->device.get()));
  return GpuDevice(std::move(ctx), std::move(info));
}

layer::Owned<WGPUBuffer> GpuDevice::create_buffer(std::uint64_t bytes, WGPUBufferUsage usage) const {
  // A CPU device keeps its buffers in the process's memory.
  const std::string what = buffer_text(bytes);
  base::require_memory(bytes, what);
  WGPUBufferDescriptor desc{};
  desc.usage = usage;
  desc.size = bytes;
  desc.mappedAtCreation = false;
  layer::Owned<WGPUBuffer> buffer(layer::api().DeviceCreateBuffer(ctx_->device.get(), &desc));
  ctx_->check_allocation(what);
  if (!buffer) throw GpuError::transfer("buffer creation failed");
  return buffer;
}

layer::Owned<WGPUBuffer> GpuDevice::create_buffer_init(std::span<const std::byte> bytes, WGPUBufferUsage usage) const {
  const layer::Api& api = layer::api();
  // The layer writes the bytes into a staging buffer on the host, which it
  // copies into the device buffer; a CPU device keeps that one on the host
  // too, and its driver takes about a twentieth more besides (measured on
  // Mesa's CPU device). The ask allows a quarter of the size for that: an
  // allocation the driver itself finds refused loses the device for good.
  base::require_memory(base::bytes_plus(base::bytes_for(bytes.size(), 2), bytes.size() / 4),
                       "an upload to the GPU of " + std::to_string(bytes.size()) +
                           " bytes (a staging copy on the host and the device buffer)");
  WGPUBufferDescriptor desc{};
  desc.usage = usage;
  desc.size = bytes.size();
  desc.mappedAtCreation = true;
  layer::Owned<WGPUBuffer> buffer(api.DeviceCreateBuffer(ctx_->device.get(), &desc));
  ctx_->check_allocation(buffer_text(bytes.size()));
  void* mapped = buffer ? api.BufferGetMappedRange(buffer.get(), 0, bytes.size()) : nullptr;
  if (!mapped) throw GpuError::transfer("buffer creation failed");
  std::memcpy(mapped, bytes.data(), bytes.size());
  api.BufferUnmap(buffer.get());
  ctx_->check();
  return buffer;
}

namespace {

const Pipeline& cached_pipeline(GpuDevice::Context& ctx, std::string_view family, std::string_view entry) {
  std::string key = std::string(family) + "/" + std::string(entry);
  if (auto it = ctx.pipelines.find(key); it != ctx.pipelines.end()) return it->second;
  const layer::Api& api = layer::api();
  const std::string_view code = kernels::source(family);
  if (code.empty()) throw GpuError::transfer("unknown kernel family " + std::string(family));

  WGPUShaderSourceWGSL wgsl{};
  wgsl.chain.sType = WGPUSType_ShaderSourceWGSL;
  wgsl.code = layer::view(code);
  WGPUShaderModuleDescriptor module_desc{};
  module_desc.nextInChain = &wgsl.chain;
  module_desc.label = layer::view(family);
  layer::Owned<WGPUShaderModule> module(api.DeviceCreateShaderModule(ctx.device.get(), &module_desc));
  ctx.check();

  WGPUComputePipelineDescriptor pipeline_desc{};
  pipeline_desc.layout = nullptr;  // derived from the shader
  pipeline_desc.compute.module = module.get();
  pipeline_desc.compute.entryPoint = layer::view(entry);
  Pipeline p;
  p.pipeline = layer::Owned<WGPUComputePipeline>(api.DeviceCreateComputePipeline(ctx.device.get(), &pipeline_desc));
  ctx.check();
  p.layout = layer::Owned<WGPUBindGroupLayout>(api.ComputePipelineGetBindGroupLayout(p.pipeline.get(), 0));
  ctx.check();
  return ctx.pipelines.emplace(std::move(key), std::move(p)).first->second;
}

// Finishes `encoder` and submits its command buffer, unless recording failed:
// the layer aborts the process on submitting a failed command buffer.
void finish_and_submit(GpuDevice::Context& ctx, WGPUCommandEncoder encoder) {
  const layer::Api& api = layer::api();
  layer::Owned<WGPUCommandBuffer> commands(api.CommandEncoderFinish(encoder, nullptr));
  ctx.check();
  WGPUCommandBuffer raw = commands.get();
  api.QueueSubmit(ctx.queue.get(), 1, &raw);
  ctx.check();
}

}  // namespace

void GpuDevice::dispatch(std::string_view family, std::string_view entry, std::span<const WGPUBuffer> bindings,
                         Workgroups groups, std::span<const Copy> copies) const {
  const layer::Api& api = layer::api();
  Context& ctx = *ctx_;
  std::lock_guard lock(ctx.cache_mutex);
  ctx.take_error();  // a stale text must not be blamed on this call
  const Pipeline& p = cached_pipeline(ctx, family, entry);

  std::vector<WGPUBindGroupEntry> entries(bindings.size());
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    entries[i] = WGPUBindGroupEntry{};
    entries[i].binding = static_cast<std::uint32_t>(i);
    entries[i].buffer = bindings[i];
    entries[i].offset = 0;
    entries[i].size = WGPU_WHOLE_SIZE;
  }
  WGPUBindGroupDescriptor group_desc{};
  group_desc.layout = p.layout.get();
  group_desc.entryCount = entries.size();
  group_desc.entries = entries.data();
  layer::Owned<WGPUBindGroup> group(api.DeviceCreateBindGroup(ctx.device.get(), &group_desc));
  ctx.check();

  layer::Owned<WGPUCommandEncoder> encoder(api.DeviceCreateCommandEncoder(ctx.device.get(), nullptr));
  for (const Copy& c : copies) api.CommandEncoderCopyBufferToBuffer(encoder.get(), c.source, 0, c.destination, 0, c.bytes);
  {
    layer::Owned<WGPUComputePassEncoder> pass(api.CommandEncoderBeginComputePass(encoder.get(), nullptr));
    api.ComputePassEncoderSetPipeline(pass.get(), p.pipeline.get());
    api.ComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
    api.ComputePassEncoderDispatchWorkgroups(pass.get(), groups.x, groups.y, groups.z);
    api.ComputePassEncoderEnd(pass.get());
  }
  finish_and_submit(ctx, encoder.get());
}

namespace {

// How often a waiting call looks for Ctrl-C.
constexpr auto kCancelInterval = std::chrono::milliseconds(20);

// A blocking poll on a thread of its own, and its end.
struct Poll {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;

  bool finished() {
    std::lock_guard lock(mutex);
    return done;
  }
};

// The polls of waits that Ctrl-C left (see wait_for_device), each under the
// context whose device it uses until the work submitted before it has
// finished. The context joins its polls before it releases the device, and
// the process joins all that remain when it exits, before the drivers' own
// exit handlers run (base::LeftThreads).
struct LeftPoll {
  const GpuDevice::Context* owner;
  std::shared_ptr<Poll> poll;
};
using LeftPolls = base::LeftThreads<LeftPoll>;

// Joins the left polls of `owner`.
void join_polls(const GpuDevice::Context* owner) noexcept {
  LeftPolls::of_process().join_if([&](const LeftPoll& p) { return p.owner == owner; });
}

void abandon(const GpuDevice::Context* owner, std::shared_ptr<Poll> poll, std::thread thread) noexcept {
  LeftPolls::of_process().leave(LeftPoll{owner, std::move(poll)}, std::move(thread),
                                [](const LeftPoll& p) { return p.poll->finished(); });
}

// Waits for everything submitted to the device. The layer's polls without
// blocking do not advance on every back-end (the CPU Vulkan device reports an
// empty queue and never runs the callbacks), so the blocking poll runs on a
// thread of its own while the caller waits with Ctrl-C checks. The thread
// owns nothing: it uses the context's device, which outlives it. A finished
// wait joins it; a cancelled caller leaves it to end with the work already
// submitted, in the care of the context (see LeftPolls).
void wait_for_device(const GpuDevice::Context& ctx) {
  auto poll = std::make_shared<Poll>();
  WGPUDevice device = ctx.device.get();
  std::thread thread([device, poll] {
    layer::api().DevicePoll(device, true, nullptr);
    {
      std::lock_guard lock(poll->mutex);
      poll->done = true;
    }
    poll->cv.notify_all();
  });
  try {
    std::unique_lock lock(poll->mutex);
    while (!poll->cv.wait_for(lock, kCancelInterval, [&] { return poll->done; })) {
      lock.unlock();
      base::check_cancel();
      lock.lock();
    }
  } catch (...) {
    abandon(&ctx, std::move(poll), std::move(thread));
    throw;
  }
  thread.join();
}

}  // namespace

GpuDevice::Context::~Context() {
  join_polls(this);
  // Pipelines go before the device that made them.
  pipelines.clear();
  queue.reset();
  device.reset();
}

void GpuDevice::wait_idle() const {
  std::lock_guard lock(ctx_->cache_mutex);
  wait_for_device(*ctx_);
}

std::vector<float> GpuDevice::read_buffer(WGPUBuffer buffer, std::uint64_t count) const {
  if (count == 0) return {};
  const layer::Api& api = layer::api();
  Context& ctx = *ctx_;
  std::lock_guard lock(ctx.cache_mutex);
  ctx.take_error();
  if (!buffer || api.BufferGetSize(buffer) / kFloatBytes < count)
    throw GpuError::transfer("read-back past the end of the buffer");
  const std::uint64_t bytes = count * kFloatBytes;
  base::require_memory(base::bytes_for(bytes, 2), "a read-back from the GPU of " + std::to_string(bytes) +
                                                      " bytes (a staging buffer and the copy on the host)");
  layer::Owned<WGPUBuffer> staging = create_buffer(bytes, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);

  layer::Owned<WGPUCommandEncoder> encoder(api.DeviceCreateCommandEncoder(ctx.device.get(), nullptr));
  api.CommandEncoderCopyBufferToBuffer(encoder.get(), buffer, 0, staging.get(), 0, bytes);
  finish_and_submit(ctx, encoder.get());

  struct Outcome {
    bool arrived = false;
    WGPUMapAsyncStatus status = WGPUMapAsyncStatus_Error;
    std::string message;
  };
  // On the heap: should the callback not have run by the end of the wait, it
  // may still run later, and then finds its outcome leaked rather than freed.
  auto owned = std::make_unique<Outcome>();
  Outcome& outcome = *owned;
  WGPUBufferMapCallbackInfo cb{};
  cb.mode = WGPUCallbackMode_AllowProcessEvents;
  cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView message, void* u1, void*) {
    auto* o = static_cast<Outcome*>(u1);
    o->arrived = true;
    o->status = status;
    o->message = layer::text(message);
  };
  cb.userdata1 = owned.get();
  api.BufferMapAsync(staging.get(), WGPUMapMode_Read, 0, bytes, cb);
  ctx.check();
  try {
    wait_for_device(ctx);
  } catch (...) {
    // The mapping is still pending and its callback may yet run.
    owned.release();
    throw;
  }
  if (!outcome.arrived) {
    owned.release();
    throw GpuError::transfer("receiving on a closed channel");
  }
  if (outcome.status != WGPUMapAsyncStatus_Success)
    throw GpuError::transfer(outcome.message.empty() ? "Error occurred when trying to async map a buffer"
                                                     : outcome.message);
  const void* mapped = api.BufferGetConstMappedRange(staging.get(), 0, bytes);
  if (!mapped) throw GpuError::transfer("Error occurred when trying to async map a buffer");
  std::vector<float> values(count);
  std::memcpy(values.data(), mapped, bytes);
  api.BufferUnmap(staging.get());
  return values;
}

}  // namespace ondrel_gpu::device
