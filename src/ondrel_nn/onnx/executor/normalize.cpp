#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ondrel_nn/error.hpp"
#include "ondrel_nn/onnx/executor/nn_ops.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_nn::onnx::executor {

template <class T>
void exec_batchnorm(const OnnxNode& node, Env<T>& env) {
  const Tensor<T>& x = get_input(node, env, 0);
  static constexpr const char* kNames[] = {"scale", "B", "mean", "var"};
  const T* p[4];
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
  std::size_t s = 1;
  for (std::size_t d = 2; d < x.ndim(); ++d) s *= x.shape()[d];
  // inv per channel once; the elements then come out in runs of one channel.
  std::vector<T> inv(c);
  for (std::size_t ch = 0; ch < c; ++ch) inv[ch] = T(1) / std::sqrt(p[3][ch] + eps);
  const T* px = x.raw();
  std::vector<T> y = voveve_zida::tensor::buffer::filled<T>(
      x.numel(), [&](std::size_t offset, T* dst, std::size_t count) {
        while (count > 0) {
          const std::size_t ch = (offset / s) % c;
          const std::size_t run = std::min(s - offset % s, count);
          const T in = inv[ch], scale = p[0][ch], shift = p[1][ch], mean = p[2][ch];
          const T* xi = px + offset;
          for (std::size_t j = 0; j < run; ++j) dst[j] = ((xi[j] - mean) * in) * scale + shift;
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
  const std::int64_t axis = axis_attr < 0 ? axis_attr + ndim : axis_attr;
  if (axis < 0 || axis >= ndim)
    throw NnError::onnx("Softmax: axis " + std::to_string(axis_attr) + " out of range for ndim " +
                        std::to_string(ndim));
  const auto& sh = x.shape();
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
