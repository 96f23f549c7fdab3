/*
 * Runs element-wise arithmetic on GPU tensors by turning each call into at most one compute
 * dispatch. The public functions pick a kernel entry point, and a scalar where one is needed; the
 * private runners count elements, size the dispatch, allocate a fresh output, bind, submit and
 * wrap the result. The work is only submitted here, so values are ready once a later read-back has
 * waited for it. No state is kept between calls.
 */
#include "ondrel_gpu/ops/elementwise.hpp"

#include <bit>
#include <cstdint>

#include "ondrel_gpu/error.hpp"
#include "ondrel_gpu/internal/dispatch.hpp"

namespace ondrel_gpu::ops {

namespace {

// Uniform record shared by the scalar kernels and fill, bound after the storage buffers in both
// cases.
struct ScalarParams {
  float scalar;
};

// Shapes must match exactly, with no broadcasting: [2, 3] with [3, 2] throws although both hold 6
// elements.
GpuTensor run_elementwise(const GpuTensor& a, const GpuTensor& b, const char* entry) {
  if (a.shape() != b.shape()) throw GpuError::dimension_mismatch(a.shape(), b.shape());
  dispatch::check_same_device(a, b);
  const std::uint64_t n = a.numel();
  // Sized before the empty check and before any allocation, so a tensor too large for one dispatch
  // throws without having created a buffer. One group covers 256 elements: 257 elements need 2
  // groups.
  const std::uint32_t groups = dispatch::groups_1d(n);
  if (n == 0) return dispatch::adopt({}, a.shape(), a.device());
  auto out = dispatch::output_buffer(a.device(), n);
  const WGPUBuffer bindings[] = {a.buffer(), b.buffer(), out.get()};
  a.device().dispatch("elementwise", entry, bindings, {groups, 1, 1});
  return dispatch::adopt(std::move(out), a.shape(), a.device());
}

GpuTensor run_scalar_op(const GpuTensor& input, const char* entry, float scalar) {
  const std::uint64_t n = input.numel();
  const std::uint32_t groups = dispatch::groups_1d(n);
  if (n == 0) return dispatch::adopt({}, input.shape(), input.device());
  auto out = dispatch::output_buffer(input.device(), n);
  auto params = dispatch::uniform(input.device(), ScalarParams{scalar});
  // These are bare handles; out and params own the buffers and must stay alive until dispatch
  // returns.
  const WGPUBuffer bindings[] = {input.buffer(), out.get(), params.get()};
  input.device().dispatch("scalar_op", entry, bindings, {groups, 1, 1});
  return dispatch::adopt(std::move(out), input.shape(), input.device());
}

GpuTensor run_unary(const GpuTensor& input, const char* entry) {
  const std::uint64_t n = input.numel();
  const std::uint32_t groups = dispatch::groups_1d(n);
  if (n == 0) return dispatch::adopt({}, input.shape(), input.device());
  auto out = dispatch::output_buffer(input.device(), n);
  const WGPUBuffer bindings[] = {input.buffer(), out.get()};
  input.device().dispatch("unary", entry, bindings, {groups, 1, 1});
  return dispatch::adopt(std::move(out), input.shape(), input.device());
}

}  // namespace

GpuTensor add(const GpuTensor& a, const GpuTensor& b) { return run_elementwise(a, b, "add_kernel"); }
GpuTensor sub(const GpuTensor& a, const GpuTensor& b) { return run_elementwise(a, b, "sub_kernel"); }
GpuTensor mul(const GpuTensor& a, const GpuTensor& b) { return run_elementwise(a, b, "mul_kernel"); }
GpuTensor div(const GpuTensor& a, const GpuTensor& b) { return run_elementwise(a, b, "div_kernel"); }

GpuTensor add_scalar(const GpuTensor& input, float scalar) { return run_scalar_op(input, "add_scalar_kernel", scalar); }
GpuTensor mul_scalar(const GpuTensor& input, float scalar) { return run_scalar_op(input, "mul_scalar_kernel", scalar); }
GpuTensor sub_scalar(const GpuTensor& input, float scalar) {
  // The sign bit flipped, so that NaN payloads and -0 come through unchanged.
  const float negated = std::bit_cast<float>(std::bit_cast<std::uint32_t>(scalar) ^ 0x8000'0000u);
  // Subtraction reuses the addition kernel: a scalar of 2.5 reaches it as -2.5.
  return run_scalar_op(input, "add_scalar_kernel", negated);
}

GpuTensor relu(const GpuTensor& input) { return run_unary(input, "relu_kernel"); }
GpuTensor sigmoid(const GpuTensor& input) { return run_unary(input, "sigmoid_kernel"); }
GpuTensor tanh_op(const GpuTensor& input) { return run_unary(input, "tanh_kernel"); }
GpuTensor negate(const GpuTensor& input) { return run_unary(input, "negate_kernel"); }
GpuTensor exp(const GpuTensor& input) { return run_unary(input, "exp_kernel"); }
GpuTensor log(const GpuTensor& input) { return run_unary(input, "log_kernel"); }

GpuTensor fill(const GpuDevice& device, tensor::Shape shape, float value) {
  // Two limits apply: this one bounds the buffer at 67,108,864 elements, while the group count
  // below stops at 16,776,960. It must also read the shape before either return moves it away.
  const std::uint64_t n = tensor::checked_numel(shape);
  const std::uint32_t groups = dispatch::groups_1d(n);
  if (n == 0) return dispatch::adopt({}, std::move(shape), device);
  auto out = dispatch::output_buffer(device, n);
  auto params = dispatch::uniform(device, ScalarParams{value});
  const WGPUBuffer bindings[] = {out.get(), params.get()};
  device.dispatch("fill", "fill_kernel", bindings, {groups, 1, 1});
  return dispatch::adopt(std::move(out), std::move(shape), device);
}

}  // namespace ondrel_gpu::ops
