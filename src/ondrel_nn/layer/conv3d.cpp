/*
 * Computes a 3-D convolution as matrix products. The forward pass unfolds the input into one row
 * per batch item and output position, multiplies it by the transposed weight, adds the bias and
 * moves the channel axis ahead of the positions. The backward closure keeps the unfolded input and
 * the weight matrix, lays the incoming gradient out in two orders and derives the input, weight
 * and bias gradients from them. The three products share one loop nest, chosen at run time by the
 * vector instructions the processor has.
 */
#include "ondrel_nn/layer/conv3d.hpp"

#include <string>
#include <utility>

#include "base/cpu.hpp"
#include "base/fault.hpp"
#include "ondrel_nn/init.hpp"
#include "ondrel_nn/internal/sizes.hpp"
#include "ondrel_nn/internal/unfold.hpp"

namespace ondrel_nn::layer::conv3d {

using variable::Grads;
using variable::Shape;
using variable::Tensor;

namespace {

// c[i][j] = sum over p ascending of a[i][p] * b[p][j], each sum starting from
// 0 with the product and the addition rounded separately. The p loop sits
// outside the j loop, so the independent entries of a row are vectorised and
// no sum is reordered.
inline void ordered_product_body(std::size_t m, std::size_t n, std::size_t k, const double* __restrict a,
                                 const double* __restrict b,
                                 double* __restrict c) {
  // c must not overlap a or b, as __restrict promises. Each row is cleared first, so k = 0 yields
  // a zero matrix.
  for (std::size_t i = 0; i < m; ++i) {
    double* ci = c + i * n;
    for (std::size_t j = 0; j < n; ++j) ci[j] = 0.0;
    const double* ai = a + i * k;
    for (std::size_t p = 0; p < k; ++p) {
      const double x = ai[p];
      const double* bp = b + p * n;
      // There is no shortcut for x == 0: a zero times an infinity or NaN in b has to reach the sum
      // as NaN.
      for (std::size_t j = 0; j < n; ++j) ci[j] = ci[j] + x * bp[j];
    }
  }
}

// The shared body gains the wider instructions by being inlined here. On a processor without AVX2
// this would be an illegal instruction, so call it through ordered_product, which tests first.
__attribute__((target("avx2"))) void ordered_product_avx2(std::size_t m, std::size_t n, std::size_t k,
                                                          const double* a, const double* b, double* c) {
  ordered_product_body(m, n, k, a, b, c);
}

__attribute__((target("avx512f"))) void ordered_product_avx512(std::size_t m, std::size_t n, std::size_t k,
                                                              const double* a, const double* b, double* c) {
  ordered_product_body(m, n, k, a, b, c);
}

void ordered_product(std::size_t m, std::size_t n, std::size_t k, const double* a, const double* b, double* c) {
  // The widest set is tested first, because a processor with AVX-512F would normally pass the AVX2
  // test too.
  if (base::cpu::has_avx512f()) {
    ordered_product_avx512(m, n, k, a, b, c);
  } else if (base::cpu::has_avx2()) {
    ordered_product_avx2(m, n, k, a, b, c);
  } else {
    ordered_product_body(m, n, k, a, b, c);
  }
}

// Runs a tensor operation whose shapes the caller has already established, so a CoreError here
// means a broken internal rule and becomes a fault carrying the text. Other exceptions pass
// through. The catch branch returns no Tensor and relies on base::fault not returning.
template <class F>
Tensor guarded(const char* text, F&& f) {
  try {
    return f();
  } catch (const voveve_zida::error::CoreError& e) {
    base::fault(std::string(text) + ": " + e.debug());
  }
}

}  // namespace

Conv3d::Conv3d(std::size_t in_channels, std::size_t out_channels, std::array<std::size_t, 3> kernel, bool bias,
               voveve_zida::random::Rng& rng)
    : weight_([&] {
        // The weight is built inside the initialiser so that the size checks run before anything
        // is drawn. With 2 input channels, 4 output channels and a 3x3x3 kernel, fan is 54 and 216
        // values are drawn as [4, 54], then viewed as [4, 2, 3, 3, 3].
        const std::size_t fan = sizes::product({in_channels, kernel[0], kernel[1], kernel[2]});
        sizes::check_fits(sizes::mul(out_channels, fan));
        // If fan is 0 the product above is 0 for any out_channels, so the bias length needs its
        // own check.
        sizes::check_fits(out_channels);  // the bias
        Tensor w = init::kaiming_uniform({out_channels, fan}, rng);
        return Variable(guarded("valid shape",
                                [&] {
                                  return std::move(w).reshape(
                                      {out_channels, in_channels, kernel[0], kernel[1], kernel[2]});
                                }),
                        true);
      }()),
      in_channels_(in_channels),
      out_channels_(out_channels),
      axes_{conv::Axis{kernel[0]}, conv::Axis{kernel[1]}, conv::Axis{kernel[2]}} {
  if (bias) bias_.emplace(Tensor::zeros({out_channels}), true);
}

std::vector<Variable> Conv3d::parameters() const {
  std::vector<Variable> params{weight_};
  if (bias_) params.push_back(*bias_);
  return params;
}

Variable Conv3d::forward(const Variable& x) const {
  const Shape shape = x.shape();
  // The rank is tested first, since shape[1] may not exist on a smaller shape.
  if (shape.size() != 5 || shape[1] != in_channels_) {
    throw NnError::shape_mismatch({0, in_channels_, 0, 0, 0}, shape);
  }
  for (std::size_t d = 0; d < 3; ++d) {
    // This must precede the geometry: the output-size formula subtracts unsigned numbers and would
    // wrap for an input shorter than the kernel. An extent of 5 with kernel 3 gives 3 positions.
    if (!axes_[d].covers(shape[2 + d])) {
      throw NnError::shape_mismatch({0, in_channels_, axes_[0].kernel, axes_[1].kernel, axes_[2].kernel}, shape);
    }
  }
  // rows is batch times output positions, cols is channels times kernel volume. Two one-channel
  // 4x4x4 inputs with a 2x2x2 kernel give plane 27, rows 54 and cols 8.
  const unfold::Geometry<3> geo(shape[0], shape[1], {shape[2], shape[3], shape[4]}, axes_);
  const std::size_t oc = out_channels_;
  const std::size_t rows = geo.rows, cols = geo.cols, plane = geo.out_plane;
  sizes::check_fits(sizes::mul(rows, oc));

  // The read handle lives only inside the lambda; col is a separate buffer that the backward pass
  // takes over.
  std::vector<double> col = [&] {
    auto r = x.read();
    return unfold::im2col(geo, r.data().raw());
  }();
  // wm is [oc, cols] and is kept for the input gradient; its transpose [cols, oc] serves the
  // product below, whose inner loop then runs over output channels.
  Tensor wm = guarded("valid w shape", [&] { return weight_.data().reshape({oc, cols}); });
  const Tensor wmt = guarded("transpose 2d", [&] { return wm.transpose(); });
  std::vector<double> product(rows * oc);
  ordered_product(rows, oc, cols, col.data(), wmt.raw(), product.data());
  if (bias_) {
    const Tensor b = bias_->data();
    base::ensure(b.numel() >= oc, "bias has a value per output channel");
    const double* bv = b.raw();
    for (std::size_t r = 0; r < rows; ++r) {
      double* row = product.data() + r * oc;
      for (std::size_t c = 0; c < oc; ++c) row[c] = row[c] + bv[c];
    }
  }
  std::vector<double> y(rows * oc);
  // Turns [batch * plane, oc] into [batch, oc, plane]. With oc = 4 and plane = 27, the value for n
  // = 1, p = 2, c = 3 moves from index (27 + 2) * 4 + 3 = 119 to 108 + 2 + 81 = 191.
  for (std::size_t n = 0; n < geo.batch; ++n) {
    for (std::size_t p = 0; p < plane; ++p) {
      const double* src = product.data() + (n * plane + p) * oc;
      double* dst = y.data() + n * oc * plane + p;
      for (std::size_t c = 0; c < oc; ++c) dst[c * plane] = src[c];
    }
  }
  Tensor out = guarded("valid conv3d output shape", [&] {
    return Tensor::from_vec(std::move(y), {geo.batch, oc, geo.out[0], geo.out[1], geo.out[2]});
  });

  // The closure must push its gradients in this same order: input, weight, then bias if there is
  // one.
  std::vector<Variable> inputs{x, weight_};
  if (bias_) inputs.push_back(*bias_);
  const bool input_grad = x.requires_grad();
  const bool has_bias = bias_.has_value();
  const Shape w_shape{oc, in_channels_, axes_[0].kernel, axes_[1].kernel, axes_[2].kernel};
  // Everything is captured by value and nothing through this, so the closure does not need the
  // layer to outlive it. It holds rows * cols doubles for the unfolded input.
  return Variable::from_op(
      std::move(out), std::move(inputs),
      [geo, oc, input_grad, has_bias, w_shape, col = std::move(col), wm = std::move(wm)](const Tensor& g) {
        const std::size_t rows = geo.rows, cols = geo.cols, plane = geo.out_plane;
        if (g.numel() != rows * oc) base::fault("valid g_mat shape");
        // The same gradient in two layouts: gm is [rows, oc] for the input product, gt is [oc,
        // rows] for the weight product and the bias sums.
        std::vector<double> gm(rows * oc), gt(rows * oc);
        const double* gv = g.raw();
        for (std::size_t n = 0; n < geo.batch; ++n) {
          for (std::size_t c = 0; c < oc; ++c) {
            const double* src = gv + (n * oc + c) * plane;
            double* trow = gt.data() + c * rows + n * plane;
            for (std::size_t p = 0; p < plane; ++p) trow[p] = src[p];
            for (std::size_t p = 0; p < plane; ++p) gm[(n * plane + p) * oc + c] = src[p];
          }
        }
        Grads grads;
        if (input_grad) {
          std::vector<double> dcol(rows * cols);
          // [rows, oc] times [oc, cols] gives the gradient of each unfolded entry; col2im then
          // adds up the entries that came from the same input element.
          ordered_product(rows, cols, oc, gm.data(), wm.raw(), dcol.data());
          grads.push_back(guarded("valid grad_x", [&] {
            return Tensor::from_vec(unfold::col2im(geo, dcol.data()),
                                    {geo.batch, geo.channels, geo.in[0], geo.in[1], geo.in[2]});
          }));
        } else {
          grads.emplace_back();  // the sweep passes nothing to an input that takes no gradient
        }
        std::vector<double> gw(oc * cols);
        // [oc, rows] times [rows, cols] sums, for each weight entry, over all positions and batch
        // items where it was used.
        ordered_product(oc, cols, rows, gt.data(), col.data(), gw.data());
        grads.push_back(guarded("valid grad_w", [&] { return Tensor::from_vec(std::move(gw), w_shape); }));
        if (has_bias) {
          std::vector<double> gb(oc, 0.0);
          // The bias is added at every position of its channel, so its gradient is the sum of that
          // channel's whole row in gt.
          for (std::size_t c = 0; c < oc; ++c) {
            const double* row = gt.data() + c * rows;
            double s = 0.0;
            for (std::size_t r = 0; r < rows; ++r) s = s + row[r];
            gb[c] = s;
          }
          grads.push_back(guarded("valid bias grad shape", [&] { return Tensor::from_vec(std::move(gb), {oc}); }));
        }
        return grads;
      });
}

}  // namespace ondrel_nn::layer::conv3d
