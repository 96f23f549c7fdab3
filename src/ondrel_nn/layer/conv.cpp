#include "ondrel_nn/layer/conv.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/cancel.hpp"
#include "base/fault.hpp"
#include "ondrel_nn/init.hpp"
#include "ondrel_nn/internal/buffer.hpp"
#include "ondrel_nn/internal/sizes.hpp"
#include "ondrel_nn/internal/transpose.hpp"
#include "ondrel_nn/internal/unfold.hpp"
#include "ondrel_nn/ops.hpp"
#include "voveve_zida/linalg/blas.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_nn::layer::conv {

using variable::Grads;
using variable::Shape;
using variable::Tensor;
namespace blas = voveve_zida::linalg::blas;

bool Axis::covers(std::size_t in) const noexcept {
  // A kernel of size 0 covers anything; otherwise the padded extent must reach
  // the last tap (sums checked so that huge sizes cannot wrap into a pass).
  if (kernel == 0) return true;
  std::size_t padded, extent;
  if (__builtin_mul_overflow(padding, std::size_t{2}, &padded) || __builtin_add_overflow(in, padded, &padded))
    return true;
  if (__builtin_mul_overflow(dilation, kernel - 1, &extent) || __builtin_add_overflow(extent, std::size_t{1}, &extent))
    return false;
  return padded >= extent;
}

std::size_t Axis::out(std::size_t in) const noexcept {
  return (in + 2 * padding - dilation * (kernel - 1) - 1) / stride + 1;
}

namespace {

template <class F>
Tensor guarded(const char* text, F&& f) {
  try {
    return f();
  } catch (const voveve_zida::error::CoreError& e) {
    base::fault(std::string(text) + ": " + e.debug());
  }
}

// The output positions [lo, hi) of one axis whose tap k falls inside the input.
std::pair<std::size_t, std::size_t> inside(const Axis& a, std::size_t in, std::size_t out, std::size_t k) {
  std::size_t lo = 0, hi = out;
  const auto source = [&](std::size_t o) {
    return static_cast<std::int64_t>(o * a.stride + k * a.dilation) - static_cast<std::int64_t>(a.padding);
  };
  while (lo < hi && source(lo) < 0) ++lo;
  while (hi > lo && source(hi - 1) >= static_cast<std::int64_t>(in)) --hi;
  return {lo, hi};
}

// The column matrix transposed, [cols, rows]: tap (c, i, j) is row
// (c * kh + i) * kw + j, output position (n, oh, ow) column n * plane + oh * W_out + ow;
// a tap on padding reads 0. The rows are appended in memory order, each run
// along an output row copied from the input, so every element is written once.
std::vector<double> unfold_transposed(const unfold::Geometry<2>& g, const double* x) {
  sizes::check_fits(sizes::mul(g.rows, g.cols));
  const Axis& ah = g.axes[0];
  const Axis& aw = g.axes[1];
  const std::size_t oh_n = g.out[0], ow_n = g.out[1];
  std::vector<double> colt = voveve_zida::tensor::buffer::reserved<double>(g.rows * g.cols);
  base::CancelCounter cancel(std::uint64_t{1} << 20);  // counted in values written
  for (std::size_t c = 0; c < g.channels; ++c)
    for (std::size_t i = 0; i < ah.kernel; ++i) {
      cancel.add(aw.kernel * g.batch * g.out_plane);
      const auto [h_lo, h_hi] = inside(ah, g.in[0], oh_n, i);
      for (std::size_t j = 0; j < aw.kernel; ++j) {
        const auto [w_lo, w_hi] = inside(aw, g.in[1], ow_n, j);
        const std::size_t count = w_hi - w_lo;
        for (std::size_t n = 0; n < g.batch; ++n) {
          const double* src = x + (n * g.channels + c) * g.in_plane;
          colt.insert(colt.end(), h_lo * ow_n, 0.0);
          for (std::size_t oh = h_lo; oh < h_hi; ++oh) {
            // Input column of (ow, j) is ow * stride + j * dilation - padding, in range from w_lo on.
            const double* in = src + (oh * ah.stride + i * ah.dilation - ah.padding) * g.in[1] +
                               (w_lo * aw.stride + j * aw.dilation - aw.padding);
            colt.insert(colt.end(), w_lo, 0.0);
            if (aw.stride == 1) {
              colt.insert(colt.end(), in, in + count);
            } else {
              for (std::size_t k = 0; k < count; ++k) colt.push_back(in[k * aw.stride]);
            }
            colt.insert(colt.end(), ow_n - w_hi, 0.0);
          }
          colt.insert(colt.end(), (oh_n - h_hi) * ow_n, 0.0);
        }
      }
    }
  base::ensure(colt.size() == g.rows * g.cols, "every column entry written");
  return colt;
}

// dcolT_n [cols, plane] of one image folded onto its zeroed input gradient
// dx_n: each input element receives its entries in ascending output position,
// the order of the column matrix's rows. Within one output row a tap row i
// meets each input row once, and along it the columns j are taken in
// descending order, which is ascending output column for every element.
void fold_transposed(const unfold::Geometry<2>& g, const double* dcolt, double* dx) {
  const Axis& ah = g.axes[0];
  const Axis& aw = g.axes[1];
  const std::size_t ow_n = g.out[1], plane = g.out_plane;
  std::vector<std::pair<std::size_t, std::size_t>> w_range(aw.kernel);
  for (std::size_t j = 0; j < aw.kernel; ++j) w_range[j] = inside(aw, g.in[1], ow_n, j);
  base::CancelCounter cancel(std::uint64_t{1} << 20);  // counted in values added
  for (std::size_t oh = 0; oh < g.out[0]; ++oh)
    for (std::size_t c = 0; c < g.channels; ++c)
      for (std::size_t i = 0; i < ah.kernel; ++i) {
        cancel.add(aw.kernel * ow_n);
        const std::int64_t ih = static_cast<std::int64_t>(oh * ah.stride + i * ah.dilation) -
                                static_cast<std::int64_t>(ah.padding);
        if (ih < 0 || ih >= static_cast<std::int64_t>(g.in[0])) continue;
        double* drow = dx + c * g.in_plane + static_cast<std::size_t>(ih) * g.in[1];
        for (std::size_t j = aw.kernel; j-- > 0;) {
          const auto [lo, hi] = w_range[j];
          if (lo >= hi) continue;
          const double* __restrict src = dcolt + ((c * ah.kernel + i) * aw.kernel + j) * plane + oh * ow_n + lo;
          double* __restrict d = drow + (lo * aw.stride + j * aw.dilation - aw.padding);
          const std::size_t count = hi - lo;
          if (aw.stride == 1) {
            for (std::size_t k = 0; k < count; ++k) d[k] = d[k] + src[k];
          } else {
            for (std::size_t k = 0; k < count; ++k) d[k * aw.stride] = d[k * aw.stride] + src[k];
          }
        }
      }
}

}  // namespace

Conv2d::Conv2d(std::size_t in_channels, std::size_t out_channels, std::size_t kernel_h, std::size_t kernel_w,
               bool bias, voveve_zida::random::Rng& rng)
    : weight_([&] {
        const std::size_t fan = sizes::product({in_channels, kernel_h, kernel_w});
        sizes::check_fits(sizes::mul(out_channels, fan));
        sizes::check_fits(out_channels);  // the bias
        Tensor w = init::kaiming_uniform({out_channels, fan}, rng);
        return Variable(guarded("valid shape",
                                [&] { return std::move(w).reshape({out_channels, in_channels, kernel_h, kernel_w}); }),
                        true);
      }()),
      in_channels_(in_channels),
      out_channels_(out_channels),
      h_{kernel_h},
      w_{kernel_w} {
  if (bias) bias_.emplace(Tensor::zeros({out_channels}), true);
}

std::vector<Variable> Conv2d::parameters() const {
  std::vector<Variable> params{weight_};
  if (bias_) params.push_back(*bias_);
  return params;
}

Variable Conv2d::forward(const Variable& x) const {
  const Shape shape = x.shape();
  if (shape.size() != 4 || shape[1] != in_channels_) {
    throw NnError::shape_mismatch({0, in_channels_, 0, 0}, shape);
  }
  // Checked before anything is allocated: the output-size formula has no
  // meaning for an input smaller than the kernel.
  if (!h_.covers(shape[2]) || !w_.covers(shape[3])) {
    throw NnError::shape_mismatch({0, in_channels_, h_.kernel, w_.kernel}, shape);
  }
  const unfold::Geometry<2> geo(shape[0], shape[1], {shape[2], shape[3]}, {h_, w_});
  const std::size_t oc = out_channels_;
  sizes::check_fits(sizes::mul(geo.rows, oc));

  const std::size_t plane = geo.out_plane, rows = geo.rows, cols = geo.cols;
  const Tensor wm = guarded("valid w shape", [&] { return weight_.data().reshape({oc, cols}); });
  std::vector<double> colt = [&] {
    auto r = x.read();
    return unfold_transposed(geo, r.data().raw());
  }();
  // Y_n [oc, plane] = W [oc, cols] · colT_n [cols, plane]: each output sums
  // w·x over the taps in ascending order from zero, lands in NCHW order and
  // then takes its bias.
  std::vector<double> y = buffer::zeros(rows * oc);
  for (std::size_t n = 0; n < geo.batch; ++n)
    blas::gemm_accumulate(oc, plane, cols, 1.0, wm.raw(), cols, colt.data() + n * plane, rows,
                          y.data() + n * oc * plane, plane);
  if (bias_) {
    const Tensor b = bias_->data();
    base::ensure(b.numel() >= oc, "bias has a value per output channel");
    const double* bv = b.raw();
    for (std::size_t i = 0; i < geo.batch * oc; ++i) {
      double* out = y.data() + i * plane;
      const double add = bv[i % oc];
      for (std::size_t p = 0; p < plane; ++p) out[p] = out[p] + add;
    }
  }
  Tensor out = guarded("valid conv2d output shape",
                       [&] { return Tensor::from_vec(std::move(y), {geo.batch, oc, geo.out[0], geo.out[1]}); });

  std::vector<Variable> inputs{x, weight_};
  if (bias_) inputs.push_back(*bias_);
  const bool input_grad = x.requires_grad();
  const bool has_bias = bias_.has_value();
  const Shape w_shape{oc, in_channels_, h_.kernel, w_.kernel};
  return Variable::from_op(
      std::move(out), std::move(inputs),
      [geo, oc, input_grad, has_bias, w_shape, colt = std::move(colt), wm](const Tensor& g) {
        const std::size_t plane = geo.out_plane, rows = geo.rows, cols = geo.cols;
        if (g.numel() != rows * oc) base::fault("valid g_mat shape");
        const double* gv = g.raw();
        Grads grads;
        if (input_grad) {
          // dcolT_n [cols, plane] = W^T [cols, oc] · G_n [oc, plane], each
          // entry the sum of g·w over ascending channels, folded onto the
          // input image by image.
          std::vector<double> wt(cols * oc), dcolt(cols * plane);
          std::vector<double> dx = buffer::zeros(geo.batch * geo.channels * geo.in_plane);
          transpose::into(wm.raw(), oc, cols, wt.data(), oc);
          for (std::size_t n = 0; n < geo.batch; ++n) {
            std::fill(dcolt.begin(), dcolt.end(), 0.0);
            blas::gemm_accumulate(cols, plane, oc, 1.0, wt.data(), oc, gv + n * oc * plane, plane, dcolt.data(),
                                  plane);
            fold_transposed(geo, dcolt.data(), dx.data() + n * geo.channels * geo.in_plane);
          }
          grads.push_back(guarded("valid grad_x", [&] {
            return Tensor::from_vec(std::move(dx), {geo.batch, geo.channels, geo.in[0], geo.in[1]});
          }));
        } else {
          grads.emplace_back();  // the sweep passes nothing to an input that takes no gradient
        }
        // dW^T [cols, oc] = colT [cols, rows] · G [rows, oc]: each entry sums
        // x·g over the output positions (image, then position) in ascending order.
        // Every entry of gm is written by the transposes before the product reads it.
        std::unique_ptr<double[]> gm(new double[rows * oc]);
        std::vector<double> dwt(cols * oc, 0.0), gw(oc * cols);
        for (std::size_t n = 0; n < geo.batch; ++n) transpose::into(gv + n * oc * plane, oc, plane, gm.get() + n * plane * oc, oc);
        blas::gemm_accumulate(cols, oc, rows, 1.0, colt.data(), rows, gm.get(), oc, dwt.data(), oc);
        transpose::into(dwt.data(), cols, oc, gw.data(), cols);
        grads.push_back(guarded("valid grad_w", [&] { return Tensor::from_vec(std::move(gw), w_shape); }));
        if (has_bias) {
          // Each channel's sum runs over images, then positions, in ascending
          // order; eight channels advance together so their chains overlap.
          std::vector<double> gb(oc, 0.0);
          constexpr std::size_t kLanes = 8;
          for (std::size_t c0 = 0; c0 < oc; c0 += kLanes) {
            const std::size_t lanes = std::min(kLanes, oc - c0);
            double s[kLanes] = {};
            for (std::size_t n = 0; n < geo.batch; ++n) {
              const double* rows = gv + (n * oc + c0) * plane;
              if (lanes == kLanes) {
                for (std::size_t p = 0; p < plane; ++p)
                  for (std::size_t l = 0; l < kLanes; ++l) s[l] = s[l] + rows[l * plane + p];
              } else {
                for (std::size_t p = 0; p < plane; ++p)
                  for (std::size_t l = 0; l < lanes; ++l) s[l] = s[l] + rows[l * plane + p];
              }
            }
            std::copy(s, s + lanes, gb.begin() + static_cast<std::ptrdiff_t>(c0));
          }
          grads.push_back(guarded("valid bias grad shape", [&] { return Tensor::from_vec(std::move(gb), {oc}); }));
        }
        return grads;
      });
}

Conv1d::Conv1d(std::size_t in_channels, std::size_t out_channels, std::size_t kernel_size, bool bias,
               voveve_zida::random::Rng& rng)
    : inner_(in_channels, out_channels, 1, kernel_size, bias, rng) {}

Variable Conv1d::forward(const Variable& x) const {
  Shape shape = x.shape();
  if (shape.size() != 3) throw NnError::shape_mismatch({0, 0, 0}, shape);
  const Shape view{shape[0], shape[1], 1, shape[2]};
  // An input that takes no gradient needs no link: a plain leaf spares the
  // backward its fold onto the input.
  Variable x4 = x.requires_grad() ? ops::reshape(x, view) : Variable(x.data().reshape(view), false);
  Variable y = inner_.forward(x4);
  Shape ys = y.shape();
  return ops::reshape(y, {ys[0], ys[1], ys[3]});
}

}  // namespace ondrel_nn::layer::conv
