/*
 * Computes BatchNormalization and Softmax, each writing a result of the input's shape to output 0.
 * Batch normalization checks its four per-channel tensors against the channel count, turns the
 * variances into reciprocal deviations once, and fills the output block by block, cutting each
 * block into single-channel runs for an affine loop chosen by processor feature. Softmax folds the
 * shape into outer, axis and inner extents and takes each slice through its maximum, its
 * exponentials with their sum, and a division. Both templates are defined here and instantiated
 * for double and float at the end.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/cpu.hpp"
#include "ondrel_nn/error.hpp"
#include "ondrel_nn/onnx/executor/nn_ops.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_nn::onnx::executor {

namespace {

// One channel's run of ((x − mean)·inv)·scale + shift; the variants differ only
// in vector width, every element is computed by the same four rounded steps.
#define ONDREL_NN_AFFINE_VARIANT(NAME, TARGET)                                                     \
  template <class T>                                                                               \
  TARGET void NAME(const T* x, T* y, std::size_t n, T mean, T inv, T scale, T shift) {             \
    for (std::size_t j = 0; j < n; ++j) y[j] = ((x[j] - mean) * inv) * scale + shift;              \
  }
// The empty TARGET compiles this one for the build's default instruction set. The other two may
// hold instructions that an older processor cannot execute, so they must be reached only through
// best_affine.
ONDREL_NN_AFFINE_VARIANT(affine_baseline, )
ONDREL_NN_AFFINE_VARIANT(affine_avx2, __attribute__((target("avx2"))))
ONDREL_NN_AFFINE_VARIANT(affine_avx512, __attribute__((target("avx512f"))))
#undef ONDREL_NN_AFFINE_VARIANT

template <class T>
using AffineFn = void (*)(const T*, T*, std::size_t, T, T, T, T);

template <class T>
AffineFn<T> best_affine() {
  // A function-local static, so the processor is probed once per element type, on the first call.
  // The widest variant is tested first, because a processor with AVX-512F has AVX2 as well and
  // would otherwise stop at the narrower loop.
  static const AffineFn<T> fn = [] {
    if (base::cpu::has_avx512f()) return &affine_avx512<T>;
    if (base::cpu::has_avx2()) return &affine_avx2<T>;
    return &affine_baseline<T>;
  }();
  return fn;
}

}  // namespace

template <class T>
void exec_batchnorm(const OnnxNode& node, Env<T>& env) {
  const Tensor<T>& x = get_input(node, env, 0);
  static constexpr const char* kNames[] = {"scale", "B", "mean", "var"};
  const T* p[4];
  // The order follows kNames: p[0] is scale, p[1] is B, p[2] is mean and p[3] is var. The pointers
  // may be read up to index c − 1 only after the length check below.
  for (std::size_t k = 0; k < 4; ++k) p[k] = get_input(node, env, k + 1).raw();
  const T eps = static_cast<T>(node.get_float_attr("epsilon", 1e-5f));
  if (x.ndim() < 2) throw NnError::onnx("BatchNormalization: input must have at least 2 dimensions");
  const std::size_t c = x.shape()[1];
  for (std::size_t k = 0; k < 4; ++k) {
    const std::size_t have = get_input(node, env, k + 1).numel();
    if (have < c)
      throw NnError::onnx(std::string("BatchNormalization: ") + kNames[k] + " has " + std::to_string(have) +
                          " values for " + std::to_string(c) + " channels");
  }
  // Elements per channel within one batch item: shape [2, 3, 4, 5] gives 20. A 2-D input leaves 1,
  // so each run is then a single element.
  std::size_t s = 1;
  for (std::size_t d = 2; d < x.ndim(); ++d) s *= x.shape()[d];
  // inv per channel once; the elements then come out in runs of one channel.
  std::vector<T> inv(c);
  // eps goes in under the root, so a channel with zero variance still gets a finite factor.
  for (std::size_t ch = 0; ch < c; ++ch) inv[ch] = T(1) / std::sqrt(p[3][ch] + eps);
  const T* px = x.raw();
  const AffineFn<T> affine = best_affine<T>();
  // The lambda derives everything from offset, so a block may begin in the middle of a channel.
  // With s = 20 and c = 3, offset 70 lies in run 3, which is channel 0 of the second item, and 10
  // elements remain in that run. An empty input has count 0, so the divisions by s and c are not
  // reached.
  std::vector<T> y = voveve_zida::tensor::buffer::filled<T>(
      x.numel(), [&](std::size_t offset, T* dst, std::size_t count) {
        while (count > 0) {
          const std::size_t ch = (offset / s) % c;
          const std::size_t run = std::min(s - offset % s, count);
          affine(px + offset, dst, run, p[2][ch], inv[ch], p[0][ch], p[1][ch]);
          offset += run;
          dst += run;
          count -= run;
        }
      });
  set_output(node, env, 0, Tensor<T>::from_vec_or_fault(std::move(y), x.shape()));
}

template <class T>
void exec_softmax(const OnnxNode& node, Env<T>& env) {
  const Tensor<T>& x = get_input(node, env, 0);
  const std::int64_t axis_attr = node.get_int_attr("axis", -1);
  const auto ndim = static_cast<std::int64_t>(x.ndim());
  // With ndim 4, −1 becomes 3. A value still negative after this is out of range, and a 0-D input
  // is rejected whatever its axis.
  const std::int64_t axis = axis_attr < 0 ? axis_attr + ndim : axis_attr;
  if (axis < 0 || axis >= ndim)
    throw NnError::onnx("Softmax: axis " + std::to_string(axis_attr) + " out of range for ndim " +
                        std::to_string(ndim));
  const auto& sh = x.shape();
  // Shape [2, 3, 4] with axis 1 gives outer 2, n 3 and inner 4; element (o, k, i) lies at (o·n +
  // k)·inner + i.
  std::size_t outer = 1, inner = 1;
  for (std::int64_t d = 0; d < axis; ++d) outer *= sh[static_cast<std::size_t>(d)];
  for (std::int64_t d = axis + 1; d < ndim; ++d) inner *= sh[static_cast<std::size_t>(d)];
  const std::size_t n = sh[static_cast<std::size_t>(axis)];
  std::vector<T> y(x.numel());
  const T* px = x.raw();
  if (!y.empty()) {
    // Slices are walked side by side, inner ones in the innermost loop, each
    // still in ascending k: one max and one sum per slice in two small buffers.
    std::vector<T> mx(inner), sum(inner);
    for (std::size_t o = 0; o < outer && inner == 1; ++o) {
      // Contiguous slices: the running values stay in registers.
      const T* xo = px + o * n;
      T* yo = y.data() + o * n;
      // Subtracting the maximum makes the largest exponent 0, so finite inputs cannot overflow exp
      // and the total is at least 1. For {1000, 1001} the terms are 0.368 and 1, which divide to
      // 0.269 and 0.731.
      T m = -std::numeric_limits<T>::infinity();
      for (std::size_t k = 0; k < n; ++k) m = xo[k] > m ? xo[k] : m;
      T total = T(0);
      for (std::size_t k = 0; k < n; ++k) {
        const T e = std::exp(xo[k] - m);
        yo[k] = e;
        total = total + e;
      }
      for (std::size_t k = 0; k < n; ++k) yo[k] = yo[k] / total;
    }
    // Runs only when the loop above did not, as their conditions on inner exclude each other. mx
    // and sum are shared by all outer steps and must be refilled for each.
    for (std::size_t o = 0; o < outer && inner > 1; ++o) {
      const T* xo = px + o * n * inner;
      T* yo = y.data() + o * n * inner;
      std::fill(mx.begin(), mx.end(), -std::numeric_limits<T>::infinity());
      std::fill(sum.begin(), sum.end(), T(0));
      // A NaN never compares greater, so the maximum skips it.
      for (std::size_t k = 0; k < n; ++k)
        for (std::size_t i = 0; i < inner; ++i) mx[i] = xo[k * inner + i] > mx[i] ? xo[k * inner + i] : mx[i];
      for (std::size_t k = 0; k < n; ++k)
        for (std::size_t i = 0; i < inner; ++i) {
          const T e = std::exp(xo[k * inner + i] - mx[i]);
          yo[k * inner + i] = e;
          sum[i] = sum[i] + e;
        }
      for (std::size_t k = 0; k < n; ++k)
        for (std::size_t i = 0; i < inner; ++i) yo[k * inner + i] = yo[k * inner + i] / sum[i];
    }
  }
  set_output(node, env, 0, Tensor<T>::from_vec_or_fault(std::move(y), x.shape()));
}

template void exec_batchnorm<double>(const OnnxNode&, Env<double>&);
template void exec_batchnorm<float>(const OnnxNode&, Env<float>&);
template void exec_softmax<double>(const OnnxNode&, Env<double>&);
template void exec_softmax<float>(const OnnxNode&, Env<float>&);

}  // namespace ondrel_nn::onnx::executor
