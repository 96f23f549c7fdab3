#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "ondrel_nn/error.hpp"
#include "ondrel_nn/onnx/executor/nn_ops.hpp"
#include "ondrel_nn/onnx/executor/window.hpp"
#include "voveve_zida/error/error.hpp"
#include "voveve_zida/linalg/blas.hpp"

namespace ondrel_nn::onnx::executor {

namespace {

namespace blas = voveve_zida::linalg::blas;

struct ConvShape {
  std::size_t n, c, m, cg, group, mg;
  std::array<WindowAxis, 2> ax;
  std::size_t taps() const { return cg * ax[0].kernel * ax[1].kernel; }
};

ConvShape conv_shape(const OnnxNode& node, const std::vector<std::size_t>& xs, const std::vector<std::size_t>& ws) {
  ConvShape s{};
  s.n = xs[0];
  s.c = xs[1];
  s.m = ws[0];
  s.cg = ws[1];
  const std::int64_t group = node.get_int_attr("group", 1);
  if (group <= 0) throw NnError::onnx("Conv: group must be positive, got " + std::to_string(group));
  s.group = static_cast<std::size_t>(group);
  const std::vector<std::int64_t> ks = node.get_ints_attr("kernel_shape");
  if (node.get_attr("kernel_shape") && (ks.size() != 2 || ks[0] < 0 || ks[1] < 0 ||
                                        static_cast<std::size_t>(ks[0]) != ws[2] ||
                                        static_cast<std::size_t>(ks[1]) != ws[3]))
    throw NnError::onnx("Conv: kernel_shape does not match the weight shape " + voveve_zida::error::list_form(ws));
  if (ws[2] == 0 || ws[3] == 0) throw NnError::onnx("Conv: kernel dimensions must be positive");
  if (s.m % s.group != 0)
    throw NnError::onnx("Conv: " + std::to_string(s.m) + " output channels are not a multiple of group " +
                        std::to_string(s.group));
  if (s.c / s.group != s.cg || s.c % s.group != 0)
    throw NnError::onnx("Conv: input has " + std::to_string(s.c) + " channels, expected group " +
                        std::to_string(s.group) + " times " + std::to_string(s.cg));
  s.mg = s.m / s.group;
  s.ax = window_axes(node, {xs[2], xs[3]}, {ws[2], ws[3]});
  return s;
}

// One image and group: the outputs of the block [inner_begin, inner_end) on
// both axes go through an unfolded column matrix and the core product (taps in
// (c, kh, kw) order, ascending, as the direct sum; padded taps as zeros); the
// outputs outside the block are summed directly with the padded taps skipped.
// y arrives zeroed.
template <class T>
void conv_group(const ConvShape& s, const T* x, const T* w, T* y, Tensor<T>& col, Tensor<T>& wg, Tensor<T>& prod) {
  const WindowAxis& ah = s.ax[0];
  const WindowAxis& aw = s.ax[1];
  const std::size_t kh = ah.kernel, kw = aw.kernel, hin = ah.in, win = aw.in;
  const std::size_t plane = ah.out * aw.out;
  const std::size_t rows = ah.inner_end - ah.inner_begin;
  const std::size_t cols = aw.inner_end - aw.inner_begin;
  const std::size_t inner = rows * cols;
  const std::size_t taps = s.taps();
  // Copies and direct sums are counted by the values they touch.
  base::CancelCounter cancel(std::uint64_t{1} << 20);
  if (inner > 0) {
    T* pc = col.raw_mut();
    for (std::size_t c = 0; c < s.cg; ++c)
      for (std::size_t i = 0; i < kh; ++i, cancel.add(kw * inner))
        for (std::size_t j = 0; j < kw; ++j) {
          T* dst = pc + ((c * kh + i) * kw + j) * inner;
          const T* src = x + c * hin * win;
          for (std::size_t oh = 0; oh < rows; ++oh) {
            T* d = dst + oh * cols;
            const std::int64_t ih = ah.source(oh + ah.inner_begin, i);
            std::size_t lo = 0, hi = ih < 0 ? 0 : cols;
            while (lo < hi && aw.source(lo + aw.inner_begin, j) < 0) ++lo;
            while (hi > lo && aw.source(hi - 1 + aw.inner_begin, j) < 0) --hi;
            std::fill(d, d + lo, T(0));
            if (lo < hi) {
              const T* row = src + static_cast<std::size_t>(ih) * win +
                             static_cast<std::size_t>(aw.source(lo + aw.inner_begin, j));
              if (aw.stride == 1) {
                std::copy(row, row + (hi - lo), d + lo);
              } else {
                for (std::size_t ow = lo; ow < hi; ++ow) d[ow] = row[(ow - lo) * aw.stride];
              }
            }
            std::fill(d + hi, d + cols, T(0));
          }
        }
    if (inner == plane) {
      // The block is the whole plane: the product sums straight into the
      // zeroed output, as it would into a zeroed target.
      blas::gemm_accumulate(s.mg, inner, taps, T(1), w, taps, col.raw(), inner, y, plane);
      return;
    }
    std::copy(w, w + s.mg * taps, wg.raw_mut());
    blas::gemm(T(1), wg, col, T(0), prod);
    const T* pp = prod.raw();
    for (std::size_t m = 0; m < s.mg; ++m)
      for (std::size_t oh = 0; oh < rows; ++oh) {
        T* out = y + m * plane + (oh + ah.inner_begin) * aw.out + aw.inner_begin;
        const T* in = pp + m * inner + oh * cols;
        std::copy(in, in + cols, out);
      }
  }
  // The in-bounds taps of every output row and column, (tap, input index)
  // ascending, so that the border sums run without a bounds test per tap.
  const auto valid = [](const WindowAxis& a) {
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> v(a.out);
    for (std::size_t o = 0; o < a.out; ++o)
      for (std::size_t k = 0; k < a.kernel; ++k)
        if (const std::int64_t i = a.source(o, k); i >= 0) v[o].emplace_back(k, static_cast<std::size_t>(i));
    return v;
  };
  const auto vh = valid(ah);
  const auto vw = valid(aw);
  for (std::size_t m = 0; m < s.mg; ++m) {
    const T* wm = w + m * taps;
    for (std::size_t oh = 0; oh < ah.out; ++oh) {
      cancel.add(aw.out * taps);
      const bool row_inside = oh >= ah.inner_begin && oh < ah.inner_end;
      for (std::size_t ow = 0; ow < aw.out; ++ow) {
        if (row_inside && ow >= aw.inner_begin && ow < aw.inner_end) continue;
        T acc = T(0);
        for (std::size_t c = 0; c < s.cg; ++c)
          for (const auto& [i, ih] : vh[oh]) {
            const T* xr = x + (c * hin + ih) * win;
            const T* wr = wm + (c * kh + i) * kw;
            for (const auto& [j, iw] : vw[ow]) acc = acc + xr[iw] * wr[j];
          }
        y[m * plane + oh * aw.out + ow] = acc;
      }
    }
  }
}

}  // namespace

template <class T>
void exec_conv(const OnnxNode& node, Env<T>& env) {
  const Tensor<T>& x = get_input(node, env, 0);
  const Tensor<T>& w = get_input(node, env, 1);
  if (x.ndim() != 4 || w.ndim() != 4) throw NnError::onnx("Conv: only 2-D convolution (NCHW) is supported");
  ConvShape s = conv_shape(node, x.shape(), w.shape());
  std::vector<std::size_t> shape{s.n, s.m, s.ax[0].out, s.ax[1].out};
  const std::size_t total = checked_total(node, env, shape);
  std::vector<T> y(total);
  const std::size_t plane = s.ax[0].out * s.ax[1].out;
  if (total > 0) {
    std::size_t inner =
        (s.ax[0].inner_end - s.ax[0].inner_begin) * (s.ax[1].inner_end - s.ax[1].inner_begin);
    const std::size_t taps = s.taps();
    // A sum that starts at +0 can never become −0, so adding the ±0 that a
    // padded tap times a finite weight gives leaves it unchanged: with finite
    // weights every output can go through the product. A non-finite weight
    // would turn a padded tap into NaN; then only windows inside the input do.
    const T* pw = w.raw();
    bool finite = true;
    for (std::size_t i = 0; i < w.numel(); ++i) finite = finite && std::isfinite(pw[i]);
    if (finite) {
      for (WindowAxis& a : s.ax) {
        a.inner_begin = 0;
        a.inner_end = a.out;
      }
      inner = plane;
    }
    std::size_t col_size = 0;
    // A column matrix beyond this would cost more memory than it saves time:
    // such layers are summed directly everywhere.
    constexpr std::size_t kMaxColumn = std::size_t{1} << 26;
    if (__builtin_mul_overflow(taps, inner, &col_size) || col_size > kMaxColumn) {
      s.ax[0].inner_begin = s.ax[0].inner_end = 0;
      inner = 0;
    }
    Tensor<T> col, wg, prod;
    if (inner > 0) {
      col = Tensor<T>::from_vec_or_fault(std::vector<T>(taps * inner), {taps, inner});
      if (inner < plane) {
        wg = Tensor<T>::from_vec_or_fault(std::vector<T>(s.mg * taps), {s.mg, taps});
        prod = Tensor<T>::from_vec_or_fault(std::vector<T>(s.mg * inner), {s.mg, inner});
      }
    }
    const std::size_t in_plane = s.ax[0].in * s.ax[1].in;
    for (std::size_t n = 0; n < s.n; ++n)
      for (std::size_t g = 0; g < s.group; ++g) {
        base::check_cancel();
        conv_group(s, x.raw() + (n * s.c + g * s.cg) * in_plane, w.raw() + g * s.mg * taps,
                   y.data() + (n * s.m + g * s.mg) * plane, col, wg, prod);
      }
  }
  // An unnamed or absent bias adds nothing; a short one biases the first channels.
  const Tensor<T>* b = node.inputs.size() > 2 && !node.inputs[2].empty() ? env.find(node.inputs[2]) : nullptr;
  // The bias and a merged Relu in one pass over each plane.
  const std::size_t nb = b && total > 0 ? std::min(b->numel(), s.m) : 0;
  if (nb > 0 || node.relu_after) {
    for (std::size_t n = 0; n < s.n; ++n)
      for (std::size_t m = 0; m < s.m; ++m) {
        T* out = y.data() + (n * s.m + m) * plane;
        if (m < nb) {
          const T add = b->raw()[m];
          if (node.relu_after) {
            for (std::size_t i = 0; i < plane; ++i) out[i] = relu_of(out[i] + add);
          } else {
            for (std::size_t i = 0; i < plane; ++i) out[i] = out[i] + add;
          }
        } else if (node.relu_after) {
          for (std::size_t i = 0; i < plane; ++i) out[i] = relu_of(out[i]);
        }
      }
  }
  set_output(node, env, 0, Tensor<T>::from_vec_or_fault(std::move(y), std::move(shape)));
}

template void exec_conv<double>(const OnnxNode&, Env<double>&);
template void exec_conv<float>(const OnnxNode&, Env<float>&);

}  // namespace ondrel_nn::onnx::executor
