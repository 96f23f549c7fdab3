/*
 * Normalises every channel of an [N, C, P] block, then scales and shifts it, as a single autograd
 * node. The forward pass settles a channel's mean and inverse deviation before it touches that
 * channel's output, and in training mode also moves the running statistics in the caller's State.
 * What the gradients need goes into a shared Saved owned by the backward closure, which reads
 * nothing from State. Both directions take one path for P = 1 and another, in blocks of channels,
 * for other P.
 */
#include "ondrel_nn/internal/batch_stats.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "base/fault.hpp"
#include "ondrel_nn/error.hpp"
#include "ondrel_nn/internal/buffer.hpp"
#include "ondrel_nn/internal/group_sums.hpp"
#include "ondrel_nn/internal/sizes.hpp"

namespace ondrel_nn::batch_stats {

using variable::Grads;
using variable::Shape;
using variable::Tensor;
namespace gs = group_sums;

State initial(std::size_t channels) {
  sizes::check_fits(channels);
  // The initialisers follow State's field order: gamma, beta, running mean, running variance,
  // training. Swapping the two Variables or the two vectors would still compile.
  return State{Variable(Tensor::ones({channels}), true), Variable(Tensor::zeros({channels}), true),
               std::vector<double>(channels, 0.0), std::vector<double>(channels, 1.0), true};
}

// An axis of 0 is refused as well as one above 1. With `from` = 2, [4, 3, 1, 1] passes and [4, 3,
// 2] throws; a shape with no axes from `from` on passes.
void check_unit_tail(const Shape& shape, std::size_t from) {
  for (std::size_t i = from; i < shape.size(); ++i) {
    if (shape[i] != 1) {
      throw NnError(voveve_zida::error::CoreError::invalid_shape(shape, "shape product does not match data length"));
    }
  }
}

namespace {

// Values as the forward pass used them: x_hat has n * c * p elements, inv and gamma one per
// channel. The mode and gamma are copies, so switching the layer's mode or updating gamma before
// the backward does not alter its gradients.
struct Saved {
  std::size_t n, c, p;
  bool training;
  std::vector<double> x_hat;
  std::vector<double> inv;
  std::vector<double> gamma;
};

}  // namespace

Variable forward(const Variable& x, const Shape& shape, std::size_t n, std::size_t c, std::size_t p,
                 State& state) {
  const Tensor gamma = state.gamma.data();
  const Tensor beta = state.beta.data();
  base::ensure(gamma.numel() >= c && beta.numel() >= c && state.running_mean.size() >= c,
               "batch norm state has a value per channel");
  const std::size_t total = sizes::product({n, c, p});
  const std::size_t m = n * p;
  const double count = static_cast<double>(m);

  auto saved = std::make_shared<Saved>();
  saved->n = n;
  saved->c = c;
  saved->p = p;
  saved->training = state.training;
  saved->gamma.assign(gamma.raw(), gamma.raw() + c);
  saved->inv.resize(c);
  saved->x_hat = buffer::zeros(total);
  std::vector<double> y = buffer::zeros(total);
  {
    // xv points into what r gives access to, so r has to live until the last read of xv; the
    // braces end it before the node is built.
    auto r = x.read();
    const double* xv = r.data().raw();
    const double* gv = gamma.raw();
    const double* bv = beta.raw();
    double* hv = saved->x_hat.data();
    double* iv = saved->inv.data();
    std::vector<double> mean(c), squares(c);
    // Channel k's statistics from its sums (training) or the running ones,
    // and the running statistics moved towards the batch's.
    auto settle = [&](std::size_t k) {
      double var;
      if (state.training) {
        var = squares[k] / count;
        // With no elements the batch mean is 0 / 0, and this guard keeps that NaN out of the
        // running mean.
        if (m >= 1) state.running_mean[k] = (1.0 - kMomentum) * state.running_mean[k] + kMomentum * mean[k];
        // One element would divide by zero here. For the values 1 and 3 the squares sum to 2: the
        // batch is normalised with 2 / 2 = 1, while a running variance of 1 moves towards 2 / 1 =
        // 2 and becomes 1.1.
        if (m >= 2) {
          const double unbiased = squares[k] / static_cast<double>(m - 1);
          state.running_var[k] = (1.0 - kMomentum) * state.running_var[k] + kMomentum * unbiased;
        }
      } else {
        mean[k] = state.running_mean[k];
        var = state.running_var[k];
      }
      // kEps keeps a constant channel finite: a variance of 0 gives about 316 instead of infinity.
      iv[k] = 1.0 / std::sqrt(var + kEps);
    };
    // Reads mean[k], so the sum of squares needs a second pass, after the mean has been divided by
    // the count.
    auto square = [&](std::size_t k, std::size_t i) {
      const double d = xv[i] - mean[k];
      return d * d;
    };
    if (p == 1) {
      // One value per channel and row: every loop runs across channels.
      if (state.training) {
        gs::sums(n, c, 1, mean.data(), [&](std::size_t, std::size_t i) { return xv[i]; });
        for (std::size_t k = 0; k < c; ++k) mean[k] = mean[k] / count;
        gs::sums(n, c, 1, squares.data(), square);
      }
      for (std::size_t k = 0; k < c; ++k) settle(k);
      for (std::size_t b = 0; b < n; ++b) {
        const double* xr = xv + b * c;
        double* hr = hv + b * c;
        double* yr = y.data() + b * c;
        for (std::size_t k = 0; k < c; ++k) {
          const double h = (xr[k] - mean[k]) * iv[k];
          hr[k] = h;
          yr[k] = h * gv[k] + bv[k];
        }
      }
    } else {
      // A block of channels at a time: its later passes read from cache.
      for (std::size_t c0 = 0; c0 < c; c0 += gs::kGroupsAtOnce) {
        // The last block may be narrower: 10 channels go as 8 and then 2.
        const std::size_t width = std::min(gs::kGroupsAtOnce, c - c0);
        if (state.training) {
          gs::block_sums(n, c, p, c0, width, mean.data(), [&](std::size_t, std::size_t i) { return xv[i]; });
          for (std::size_t k = c0; k < c0 + width; ++k) mean[k] = mean[k] / count;
          gs::block_sums(n, c, p, c0, width, squares.data(), square);
        }
        // Once per channel and pass: a second call would apply the momentum twice in training
        // mode.
        for (std::size_t k = c0; k < c0 + width; ++k) settle(k);
        for (std::size_t b = 0; b < n; ++b) {
          for (std::size_t k = c0; k < c0 + width; ++k) {
            // Start of channel k's run in row b: with c = 3 and p = 4, row 1 and channel 2 begin
            // at (1 * 3 + 2) * 4 = 20.
            const std::size_t first = (b * c + k) * p;
            const double mk = mean[k], ik = iv[k], gk = gv[k], bk = bv[k];
            for (std::size_t q = first; q < first + p; ++q) {
              const double h = (xv[q] - mk) * ik;
              hv[q] = h;
              y[q] = h * gk + bk;
            }
          }
        }
      }
    }
  }
  // Decided at forward time and captured, so the backward can skip the work for dx.
  const bool input_grad = x.requires_grad();
  return Variable::from_op(
      Tensor::from_vec_or_fault(std::move(y), shape), {x, state.gamma, state.beta},
      [saved = std::move(saved), shape, input_grad](const Tensor& g) {
        const std::size_t n = saved->n, c = saved->c, p = saved->p;
        if (g.numel() != n * c * p) base::fault("grad shape matches forward pass");
        const double* gv = g.raw();
        const double* hv = saved->x_hat.data();
        std::vector<double> sg(c), sgx(c);
        auto term_g = [&](std::size_t, std::size_t i) { return gv[i]; };
        // The sum of g * x_hat serves twice: it is gamma's gradient, and it carries the variance's
        // share of the input gradient.
        auto term_gx = [&](std::size_t, std::size_t i) { return gv[i] * hv[i]; };
        std::vector<double> dx = input_grad ? buffer::zeros(n * c * p) : std::vector<double>();
        const double count = static_cast<double>(n * p);
        // dx of the channels [c0, c0 + width) once their sums are known.
        auto input_grad_of = [&](std::size_t c0, std::size_t width) {
          for (std::size_t b = 0; b < n; ++b) {
            for (std::size_t k = c0; k < c0 + width; ++k) {
              const std::size_t first = (b * c + k) * p;
              const double scale = saved->gamma[k] * saved->inv[k];
              if (saved->training) {
                const double mean_g = sg[k] / count, sx = sgx[k];
                // In training the mean and variance depend on x too, hence the two subtracted
                // terms. Leaving kEps aside, two elements normalise to 1 and -1 whatever their
                // values, so their gradient must vanish: for g = (1, 0) the mean is 0.5 and sx is
                // 1, giving 1 - 0.5 - 0.5 = 0 and 0 - 0.5 + 0.5 = 0.
                for (std::size_t q = first; q < first + p; ++q) dx[q] = scale * (gv[q] - mean_g - hv[q] * sx / count);
              } else {
                // The running statistics are constants with respect to x, so only the scale
                // remains.
                for (std::size_t q = first; q < first + p; ++q) dx[q] = scale * gv[q];
              }
            }
          }
        };
        if (p == 1) {
          gs::sums2(n, c, 1, sg.data(), sgx.data(), term_g, term_gx);
          if (input_grad) {
            // One value per channel and row: the loop runs across channels.
            std::vector<double> scale(c), mean_g(c);
            for (std::size_t k = 0; k < c; ++k) {
              scale[k] = saved->gamma[k] * saved->inv[k];
              mean_g[k] = sg[k] / count;
            }
            const double* sc = scale.data();
            const double* mg = mean_g.data();
            const double* sx = sgx.data();
            for (std::size_t b = 0; b < n; ++b) {
              const double* gr = gv + b * c;
              const double* hr = hv + b * c;
              double* dr = dx.data() + b * c;
              if (saved->training) {
                for (std::size_t k = 0; k < c; ++k) dr[k] = sc[k] * (gr[k] - mg[k] - hr[k] * sx[k] / count);
              } else {
                for (std::size_t k = 0; k < c; ++k) dr[k] = sc[k] * gr[k];
              }
            }
          }
        } else {
          // A block of channels at a time: dx reads g and x_hat from cache.
          for (std::size_t c0 = 0; c0 < c; c0 += gs::kGroupsAtOnce) {
            const std::size_t width = std::min(gs::kGroupsAtOnce, c - c0);
            // Fills sg and sgx for this block only; input_grad_of reads them, so it must follow
            // for the same channels.
            gs::block_sums2(n, c, p, c0, width, sg.data(), sgx.data(), term_g, term_gx);
            if (input_grad) input_grad_of(c0, width);
          }
        }
        Grads grads;
        if (input_grad) {
          grads.push_back(Tensor::from_vec_or_fault(std::move(dx), shape));
        } else {
          // An empty entry holds x's place, because gradients are matched to the inputs by
          // position: x, gamma, beta.
          grads.emplace_back();
        }
        // From y = x_hat * gamma + beta, gamma receives the sum of g * x_hat and beta the plain
        // sum of g. Both vectors are moved out here, after dx has been computed from them.
        grads.push_back(Tensor::from_vec_or_fault(std::move(sgx), {c}));
        grads.push_back(Tensor::from_vec_or_fault(std::move(sg), {c}));
        return grads;
      });
}

}  // namespace ondrel_nn::batch_stats
