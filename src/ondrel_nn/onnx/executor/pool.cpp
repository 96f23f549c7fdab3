/*
 * Computes MaxPool and AveragePool over 4-D NCHW input. The operator checks the attributes,
 * obtains one window description per spatial axis, and sends each batch-and-channel plane through
 * a shared routine. That routine knows nothing of the operation: it gets a start value, a step
 * that takes in one input, and a finish that also receives the number of inputs used. Planes are
 * independent of one another and are written in input order.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ondrel_nn/error.hpp"
#include "ondrel_nn/onnx/executor/nn_ops.hpp"
#include "ondrel_nn/onnx/executor/window.hpp"

namespace ondrel_nn::onnx::executor {

namespace {

// One plane. Windows inside the input skip the bounds tests; border windows
// visit only their in-bounds taps, kh outer and kw inner in both cases.
template <class T, class Start, class Step, class Finish>
void pool_plane(const std::array<WindowAxis, 2>& ax, const T* x, T* y, Start start, Step step, Finish finish) {
  const WindowAxis& ah = ax[0];
  const WindowAxis& aw = ax[1];
  // Output 0 being inside means no leading padding, so output o covers exactly inputs 2o and 2o +
  // 1. An odd last row or column is not read.
  const auto whole = [](const WindowAxis& a) {
    return a.kernel == 2 && a.stride == 2 && a.dilation == 1 && a.inner_begin == 0 && a.inner_end == a.out;
  };
  if (whole(ah) && whole(aw)) {
    // 2×2 windows with stride 2 wholly inside the input: the same four steps
    // per output, in a loop along the row that the compiler can vectorise.
    for (std::size_t oh = 0; oh < ah.out; ++oh) {
      // Rows are aw.in long in the input and aw.out long in the output: with a width of 6, output
      // row 1 reads from offsets 12 and 18.
      const T* r0 = x + 2 * oh * aw.in;
      const T* r1 = r0 + aw.in;
      T* out = y + oh * aw.out;
      for (std::size_t ow = 0; ow < aw.out; ++ow) {
        // The taps are taken in the general loop's order, so a floating-point sum rounds the same
        // way on either path.
        T acc = step(start, r0[2 * ow]);
        acc = step(acc, r0[2 * ow + 1]);
        acc = step(acc, r1[2 * ow]);
        out[ow] = finish(step(acc, r1[2 * ow + 1]), 4);
      }
    }
    return;
  }
  for (std::size_t oh = 0; oh < ah.out; ++oh) {
    const bool row_inside = oh >= ah.inner_begin && oh < ah.inner_end;
    for (std::size_t ow = 0; ow < aw.out; ++ow) {
      T acc = start;
      std::size_t count = 0;
      if (row_inside && ow >= aw.inner_begin && ow < aw.inner_end) {
        // With stride 2 and a leading pad of 1, output row 3 starts at input row 5. The
        // subtraction is unsigned and would wrap for a border window, which is why only inside
        // windows come here.
        const T* base = x + (oh * ah.stride - ah.pad_begin) * aw.in + (ow * aw.stride - aw.pad_begin);
        for (std::size_t i = 0; i < ah.kernel; ++i) {
          const T* r = base + i * ah.dilation * aw.in;
          for (std::size_t j = 0; j < aw.kernel; ++j) acc = step(acc, r[j * aw.dilation]);
        }
        count = ah.kernel * aw.kernel;
      } else {
        for (std::size_t i = 0; i < ah.kernel; ++i) {
          // A negative source marks a tap in the padding. Such taps are left out of both acc and
          // count, so padding does not take part as a zero.
          const std::int64_t ih = ah.source(oh, i);
          if (ih < 0) continue;
          const T* r = x + static_cast<std::size_t>(ih) * aw.in;
          for (std::size_t j = 0; j < aw.kernel; ++j) {
            const std::int64_t iw = aw.source(ow, j);
            if (iw < 0) continue;
            acc = step(acc, r[iw]);
            ++count;
          }
        }
      }
      y[oh * aw.out + ow] = finish(acc, count);
    }
  }
}

}  // namespace

template <class T>
void exec_pool(Pool op, const OnnxNode& node, Env<T>& env) {
  const Tensor<T>& x = get_input(node, env, 0);
  const std::string name = op == Pool::Max ? "MaxPool" : "AveragePool";
  if (x.ndim() != 4) throw NnError::onnx(name + ": only 2-D pooling (NCHW) is supported");
  const std::vector<std::int64_t> ks = node.get_ints_attr("kernel_shape");
  if (ks.size() != 2) throw NnError::onnx(name + ": kernel_shape must have 2 elements");
  // This has to precede the casts to size_t below, which would turn −1 into an enormous kernel.
  if (ks[0] < 0 || ks[1] < 0) throw NnError::onnx(name + ": kernel_shape must not be negative");
  if (node.get_int_attr("ceil_mode", 0) != 0) throw NnError::onnx(name + ": ceil_mode is not supported");
  const auto& xs = x.shape();
  const std::array<WindowAxis, 2> ax = window_axes(
      node, {xs[2], xs[3]}, {static_cast<std::size_t>(ks[0]), static_cast<std::size_t>(ks[1])});
  std::vector<std::size_t> shape{xs[0], xs[1], ax[0].out, ax[1].out};
  // The output size is checked before memory is requested for it.
  const std::size_t total = checked_total(node, env, shape);
  std::vector<T> y(total);
  const std::size_t planes = xs[0] * xs[1];
  const std::size_t in_plane = xs[2] * xs[3];
  const std::size_t out_plane = ax[0].out * ax[1].out;
  const T* px = x.raw();
  if (op == Pool::Max) {
    // A NaN never compares greater, so it never replaces the running maximum.
    auto step = [](T acc, T v) { return v > acc ? v : acc; };
    // The maximum has no use for the count. A window without a usable value, all padding or all
    // NaN, keeps the start value of −infinity.
    auto finish = [](T acc, std::size_t) { return acc; };
    for (std::size_t p = 0; p < planes && total > 0; ++p)
      pool_plane(ax, px + p * in_plane, y.data() + p * out_plane, -std::numeric_limits<T>::infinity(), step,
                 finish);
  } else {
    // Chooses the divisor for border windows. A 3×3 window at a corner with four inputs inside
    // that sum to 8 gives 8/9 ≈ 0.89 when padding counts and 8/4 = 2 when it does not.
    const bool include_pad = node.get_int_attr("count_include_pad", 0) != 0;
    const T area = static_cast<T>(ax[0].kernel * ax[1].kernel);
    auto step = [](T acc, T v) { return acc + v; };
    auto finish = [include_pad, area](T acc, std::size_t count) {
      return acc / (include_pad ? area : static_cast<T>(count));
    };
    // The test on total skips the planes when the output has no elements.
    for (std::size_t p = 0; p < planes && total > 0; ++p)
      pool_plane(ax, px + p * in_plane, y.data() + p * out_plane, T(0), step, finish);
  }
  set_output(node, env, 0, Tensor<T>::from_vec_or_fault(std::move(y), std::move(shape)));
}

template void exec_pool<double>(Pool, const OnnxNode&, Env<double>&);
template void exec_pool<float>(Pool, const OnnxNode&, Env<float>&);

}  // namespace ondrel_nn::onnx::executor
