#include "ondrel_gpu/ops/matrix.hpp"

#include <cstdint>

#include "ondrel_gpu/error.hpp"
#include "ondrel_gpu/internal/dispatch.hpp"
#include "ondrel_gpu/ops/elementwise.hpp"

namespace ondrel_gpu::ops {

namespace {

constexpr std::uint64_t kTile = 16;
constexpr std::uint64_t kMaxSide = dispatch::kMaxWorkgroups * kTile;  // 1,048,560

// The Dims record of both matrix kernels: four unsigned 32-bit fields.
struct Dims {
  std::uint32_t f0, f1, f2, f3;
};

std::uint32_t tiles(std::uint64_t side) { return static_cast<std::uint32_t>((side + kTile - 1) / kTile); }

void check_matrix(std::uint64_t rows, std::uint64_t cols) {
  if (rows > kMaxSide || cols > kMaxSide || rows * cols > dispatch::kMaxBindingElements)
    throw GpuError::invalid_shape("matrix exceeds the GPU dispatch limit");
}

}  // namespace

GpuTensor matmul(const GpuTensor& a, const GpuTensor& b) {
  if (a.shape().size() != 2 || b.shape().size() != 2) throw GpuError::invalid_shape("matmul requires 2-D tensors");
  const std::uint64_t m = a.shape()[0], k = a.shape()[1], n = b.shape()[1];
  if (b.shape()[0] != k) throw GpuError::dimension_mismatch({k, n}, b.shape());
  dispatch::check_same_device(a, b);
  check_matrix(m, k);
  check_matrix(k, n);
  check_matrix(m, n);
  if (m == 0 || n == 0) return dispatch::adopt({}, {m, n}, a.device());
  if (k == 0) return fill(a.device(), {m, n}, 0.0f);
  auto out = dispatch::output_buffer(a.device(), m * n);
  auto dims = dispatch::uniform(a.device(), Dims{static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(n),
                                                 static_cast<std::uint32_t>(k), 0});
  const WGPUBuffer bindings[] = {a.buffer(), b.buffer(), out.get(), dims.get()};
  a.device().dispatch("matmul", "matmul_kernel", bindings, {tiles(m), tiles(n), 1});
  return dispatch::adopt(std::move(out), {m, n}, a.device());
}

GpuTensor transpose(const GpuTensor& input) {
  if (input.shape().size() != 2) throw GpuError::invalid_shape("transpose requires a 2-D tensor");
  const std::uint64_t rows = input.shape()[0], cols = input.shape()[1];
  check_matrix(rows, cols);
  if (rows == 0 || cols == 0) return dispatch::adopt({}, {cols, rows}, input.device());
  auto out = dispatch::output_buffer(input.device(), rows * cols);
  auto dims = dispatch::uniform(input.device(), Dims{static_cast<std::uint32_t>(rows),
                                                     static_cast<std::uint32_t>(cols), 0, 0});
  const WGPUBuffer bindings[] = {input.buffer(), out.get(), dims.get()};
  input.device().dispatch("transpose", "transpose_kernel", bindings, {tiles(rows), tiles(cols), 1});
  return dispatch::adopt(std::move(out), {cols, rows}, input.device());
}

}  // namespace ondrel_gpu::ops
