#include "ondrel_gpu/optim.hpp"

#include <algorithm>
#include <array>

#include "ondrel_gpu/error.hpp"
#include "ondrel_gpu/internal/dispatch.hpp"
#include "ondrel_gpu/ops/elementwise.hpp"

namespace ondrel_gpu::optim {

namespace {

struct SgdParams {
  float lr, momentum, weight_decay, pad;
};

struct AdamParams {
  float lr, beta1, beta2, eps, bc1, bc2, pad0, pad1;
};

using Slots = std::vector<std::optional<GpuTensor>>;

// The checks of one step, before anything is dispatched. Returns the number of pairs.
std::size_t check_pairs(const GpuDevice& device, std::uint64_t num_params, std::span<const GpuTensor> params,
                        std::span<const GpuTensor> grads, std::initializer_list<const Slots*> state) {
  const std::size_t pairs = std::min(params.size(), grads.size());
  if (pairs > num_params) throw GpuError::dimension_mismatch({num_params}, {pairs});
  for (std::size_t i = 0; i < pairs; ++i) {
    const GpuTensor& p = params[i];
    if (grads[i].numel() != p.numel()) throw GpuError::dimension_mismatch(p.shape(), grads[i].shape());
    for (const Slots* slots : state)
      if (i < slots->size() && (*slots)[i] && (*slots)[i]->numel() != p.numel())
        throw GpuError::dimension_mismatch(p.shape(), (*slots)[i]->shape());
    dispatch::check_same_device(device, p);
    dispatch::check_same_device(device, grads[i]);
    dispatch::groups_1d(p.numel());
  }
  return pairs;
}

// The slot for parameter i, made with zeros of its shape when empty.
const GpuTensor& ensure_slot(Slots& slots, std::size_t i, const GpuDevice& device, const GpuTensor& param) {
  if (slots.size() <= i) slots.resize(i + 1);
  if (!slots[i]) slots[i] = ops::fill(device, param.shape(), 0.0f);
  return *slots[i];
}

// The gradient's buffer for a dispatch that writes the parameter: a buffer may
// not be bound read-write and read-only at once, so a gradient that is the
// parameter itself is copied first, in the same submission.
struct GradBinding {
  WGPUBuffer buffer;
  layer::Owned<WGPUBuffer> copy;
  std::vector<device::Copy> copies;
};

GradBinding bind_grad(const GpuDevice& device, const GpuTensor& param, const GpuTensor& grad) {
  GradBinding g{grad.buffer(), {}, {}};
  if (grad.buffer() == param.buffer()) {
    const std::uint64_t bytes = param.numel() * sizeof(float);
    g.copy = device.create_buffer(bytes, WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst);
    g.copies.push_back({grad.buffer(), g.copy.get(), bytes});
    g.buffer = g.copy.get();
  }
  return g;
}

}  // namespace

float powi(float base, std::int32_t exponent) {
  const bool reciprocal = exponent < 0;
  float r = 1.0f;
  std::int32_t b = exponent;
  for (;;) {
    if (b & 1) r *= base;
    b /= 2;
    if (b == 0) break;
    base *= base;
  }
  return reciprocal ? 1.0f / r : r;
}

GpuSGD::GpuSGD(const GpuDevice& device, std::uint64_t num_params, float lr)
    : lr(lr), device_(device), num_params_(num_params) {}

void GpuSGD::step(std::span<const GpuTensor> params, std::span<const GpuTensor> grads) {
  const std::size_t pairs = check_pairs(device_, num_params_, params, grads, {&velocities_});
  for (std::size_t i = 0; i < pairs; ++i) {
    const GpuTensor& p = params[i];
    const std::uint64_t n = p.numel();
    if (n == 0) continue;
    // Without momentum the kernel never touches the velocity: a new buffer
    // (zeroed by the layer) stands in for this dispatch only.
    layer::Owned<WGPUBuffer> unused;
    WGPUBuffer velocity;
    if (momentum > 0.0f) {
      velocity = ensure_slot(velocities_, i, device_, p).buffer();
    } else {
      unused = device_.create_buffer(n * sizeof(float), WGPUBufferUsage_Storage);
      velocity = unused.get();
    }
    GradBinding g = bind_grad(device_, p, grads[i]);
    auto hp = dispatch::uniform(device_, SgdParams{lr, momentum, weight_decay, 0.0f});
    const WGPUBuffer bindings[] = {p.buffer(), g.buffer, velocity, hp.get()};
    device_.dispatch("sgd_optim", "sgd_step", bindings, {dispatch::groups_1d(n), 1, 1}, g.copies);
  }
}

GpuAdam::GpuAdam(const GpuDevice& device, std::uint64_t num_params, float lr)
    : lr(lr), device_(device), num_params_(num_params) {}

void GpuAdam::step(std::span<const GpuTensor> params, std::span<const GpuTensor> grads) {
  const std::size_t pairs = check_pairs(device_, num_params_, params, grads, {&m_, &v_});
  ++t_;
  // t as a signed 32-bit exponent (wrapping), the powers in f32.
  const auto exponent = static_cast<std::int32_t>(static_cast<std::uint32_t>(t_));
  const float bc1 = 1.0f - powi(beta1, exponent);
  const float bc2 = 1.0f - powi(beta2, exponent);
  for (std::size_t i = 0; i < pairs; ++i) {
    const GpuTensor& p = params[i];
    const std::uint64_t n = p.numel();
    if (n == 0) continue;
    const WGPUBuffer m = ensure_slot(m_, i, device_, p).buffer();
    const WGPUBuffer v = ensure_slot(v_, i, device_, p).buffer();
    GradBinding g = bind_grad(device_, p, grads[i]);
    auto hp = dispatch::uniform(device_, AdamParams{lr, beta1, beta2, eps, bc1, bc2, 0.0f, 0.0f});
    const WGPUBuffer bindings[] = {p.buffer(), g.buffer, m, v, hp.get()};
    device_.dispatch("adam_optim", "adam_step", bindings, {dispatch::groups_1d(n), 1, 1}, g.copies);
  }
}

}  // namespace ondrel_gpu::optim
