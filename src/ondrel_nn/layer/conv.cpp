#include "ondrel_nn/layer/conv.hpp"

#include <string>
#include <utility>

#include "base/fault.hpp"
#include "ondrel_nn/init.hpp"
#include "ondrel_nn/internal/sizes.hpp"
#include "ondrel_nn/internal/unfold.hpp"
#include "ondrel_nn/ops.hpp"
#include "voveve_zida/linalg/blas.hpp"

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

  Tensor col = [&] {
    auto r = x.read();
    return guarded("valid col shape",
                   [&] { return Tensor::from_vec(unfold::im2col(geo, r.data().raw()), {geo.rows, geo.cols}); });
  }();
  Tensor wm = guarded("valid w shape", [&] { return weight_.data().reshape({oc, geo.cols}); });
  const Tensor wmt = guarded("transpose 2d", [&] { return wm.transpose(); });
  Tensor product = Tensor::zeros({geo.rows, oc});
  try {
    blas::gemm(1.0, col, wmt, 0.0, product);
  } catch (const voveve_zida::error::CoreError& e) {
    base::fault("gemm shapes valid: " + e.debug());
  }
  double* pv = product.raw_mut();
  if (bias_) {
    const Tensor b = bias_->data();
    base::ensure(b.numel() >= oc, "bias has a value per output channel");
    const double* bv = b.raw();
    for (std::size_t r = 0; r < geo.rows; ++r) {
      double* row = pv + r * oc;
      for (std::size_t c = 0; c < oc; ++c) row[c] = row[c] + bv[c];
    }
  }
  // [rows, oc] -> [N, oc, H_out, W_out].
  const std::size_t plane = geo.out_plane;
  std::vector<double> y(geo.rows * oc);
  for (std::size_t n = 0; n < geo.batch; ++n) {
    for (std::size_t p = 0; p < plane; ++p) {
      const double* src = pv + (n * plane + p) * oc;
      double* dst = y.data() + n * oc * plane + p;
      for (std::size_t c = 0; c < oc; ++c) dst[c * plane] = src[c];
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
      [geo, oc, input_grad, has_bias, w_shape, col = std::move(col), wm = std::move(wm)](const Tensor& g) {
        const std::size_t plane = geo.out_plane;
        if (g.numel() != geo.rows * oc) base::fault("valid g_mat shape");
        // G [rows, oc] and its transpose Gt [oc, rows], both rearranged from g.
        std::vector<double> gm(geo.rows * oc), gt(geo.rows * oc);
        const double* gv = g.raw();
        for (std::size_t n = 0; n < geo.batch; ++n) {
          for (std::size_t c = 0; c < oc; ++c) {
            const double* src = gv + (n * oc + c) * plane;
            double* trow = gt.data() + c * geo.rows + n * plane;
            for (std::size_t p = 0; p < plane; ++p) trow[p] = src[p];
            for (std::size_t p = 0; p < plane; ++p) gm[(n * plane + p) * oc + c] = src[p];
          }
        }
        const Tensor gmat = guarded("valid g_mat shape", [&] { return Tensor::from_vec(std::move(gm), {geo.rows, oc}); });
        const Tensor gtm = guarded("valid g_mat shape", [&] { return Tensor::from_vec(gt, {oc, geo.rows}); });

        Grads grads;
        if (input_grad) {
          Tensor dcol = Tensor::zeros({geo.rows, geo.cols});
          try {
            blas::gemm(1.0, gmat, wm, 0.0, dcol);
          } catch (const voveve_zida::error::CoreError& e) {
            base::fault("valid grad_x: " + e.debug());
          }
          grads.push_back(guarded("valid grad_x", [&] {
            return Tensor::from_vec(unfold::col2im(geo, dcol.raw()), {geo.batch, geo.channels, geo.in[0], geo.in[1]});
          }));
        } else {
          grads.emplace_back();  // the sweep passes nothing to an input that takes no gradient
        }
        Tensor gw = Tensor::zeros({oc, geo.cols});
        try {
          blas::gemm(1.0, gtm, col, 0.0, gw);
        } catch (const voveve_zida::error::CoreError& e) {
          base::fault("valid grad_w: " + e.debug());
        }
        grads.push_back(guarded("valid grad_w", [&] { return std::move(gw).reshape(w_shape); }));
        if (has_bias) {
          std::vector<double> gb(oc, 0.0);
          for (std::size_t c = 0; c < oc; ++c) {
            const double* row = gt.data() + c * geo.rows;
            double s = 0.0;
            for (std::size_t r = 0; r < geo.rows; ++r) s = s + row[r];
            gb[c] = s;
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
