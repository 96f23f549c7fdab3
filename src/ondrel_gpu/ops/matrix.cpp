#include "ondrel_gpu/ops/matrix.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "ondrel_gpu/error.hpp"
#include "ondrel_gpu/internal/dispatch.hpp"
#include "ondrel_gpu/ops/elementwise.hpp"

namespace ondrel_gpu::ops {

namespace {

constexpr std::uint64_t kTile = 16;
constexpr std::uint64_t kMaxSide = dispatch::kMaxWorkgroups * kTile;  // 1,048,560

// The Dims record of the transpose kernel: four unsigned 32-bit fields.
struct Dims {
  std::uint32_t f0, f1, f2, f3;
};

// The matmul kernel's: the sizes, the first row and column of the block one
// dispatch computes, and padding to 32 bytes.
struct MatmulDims {
  std::uint32_t m, n, k, row0, col0, pad[3];
};

std::uint32_t tiles(std::uint64_t side) { return static_cast<std::uint32_t>((side + kTile - 1) / kTile); }

void check_matrix(std::uint64_t rows, std::uint64_t cols) {
  if (rows > kMaxSide || cols > kMaxSide || rows * cols > dispatch::kMaxBindingElements)
    throw GpuError::invalid_shape("matrix exceeds the GPU dispatch limit");
}

// The first dispatch of a product does about this many multiply-adds, a
// fraction of a second on a CPU device; each dispatch that finishes within
// kQuickBlock doubles the next block (its columns up to the full width, then
// its rows), so a fast device soon runs the rest in a few large dispatches.
// The call waits for each before the next, so a Ctrl-C stops it after the
// dispatch under way. Every entry is the same sum, whatever block holds it.
constexpr std::uint64_t kFirstBlockWork = std::uint64_t{1} << 23;
constexpr auto kQuickBlock = std::chrono::milliseconds(50);

std::uint64_t whole_tiles(std::uint64_t v) { return std::max(kTile, v / kTile * kTile); }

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
  const GpuDevice& device = a.device();
  auto out = dispatch::output_buffer(device, m * n);
  // The first block: whole rows when a band of one tile's height is cheap
  // enough, else one band's columns.
  std::uint64_t cols = std::min(n, whole_tiles(kFirstBlockWork / (kTile * k)));
  std::uint64_t rows = cols < n ? kTile : whole_tiles(kFirstBlockWork / (n * k));
  for (std::uint64_t row0 = 0; row0 < m;) {
    const std::uint64_t band = std::min(rows, m - row0);
    for (std::uint64_t col0 = 0; col0 < n;) {
      const std::uint64_t width = std::min(cols, n - col0);
      auto dims = dispatch::uniform(
          device, MatmulDims{static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(n),
                             static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(row0),
                             static_cast<std::uint32_t>(col0), {0, 0, 0}});
      const WGPUBuffer bindings[] = {a.buffer(), b.buffer(), out.get(), dims.get()};
      const auto start = std::chrono::steady_clock::now();
      device.dispatch("matmul", "matmul_kernel", bindings, {tiles(band), tiles(width), 1});
      col0 += width;
      // The last block is left to whoever reads the result.
      if (col0 == n && row0 + band == m) break;
      device.wait_idle();
      if (std::chrono::steady_clock::now() - start < kQuickBlock) {
        if (cols < n) cols = std::min(n, cols * 2);
        else rows *= 2;
      }
    }
    row0 += band;
  }
  return dispatch::adopt(std::move(out), {m, n}, device);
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
