/*
 * Normalises each row of a 2-D input to about zero mean and unit variance, then scales and shifts
 * the columns by trained values. The forward pass computes the output directly and keeps what the
 * gradient needs in a Saved block, held by the closure handed to Variable::from_op. That closure
 * turns the gradient of the output into gradients for the input, gamma and beta, in the order in
 * which from_op was given them. Both passes walk the rows in blocks of gs::kGroupsAtOnce, which
 * bounds their stack arrays.
 */
#include "ondrel_nn/layer/layernorm.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "base/fault.hpp"
#include "ondrel_nn/internal/buffer.hpp"
#include "ondrel_nn/internal/group_sums.hpp"
#include "ondrel_nn/internal/sizes.hpp"

namespace ondrel_nn::layer::layernorm {

using variable::Grads;
using variable::Shape;
using variable::Tensor;
namespace gs = group_sums;

// The comma expression runs the size check before Tensor::ones allocates. gamma_ is the first
// member, so the check also comes before the tensor of beta_.
LayerNorm::LayerNorm(std::size_t num_features)
    : gamma_((sizes::check_fits(num_features), Tensor::ones({num_features})), true),
      beta_(Tensor::zeros({num_features}), true),
      num_features_(num_features) {}

namespace {

// What the backward needs from the forward pass.
struct Saved {
  std::size_t rows, n;
  std::vector<double> inv;    // per row
  std::vector<double> x_hat;  // rows * n
  // A copy of the values the output was computed with, so the input gradient still matches it if
  // an optimiser writes gamma_ before the backward runs. No gradient depends on beta, so it is not
  // kept.
  std::vector<double> gamma;
};

}  // namespace

Variable LayerNorm::forward(const Variable& x) const {
  const Shape shape = x.shape();
  if (shape.size() != 2 || shape[1] != num_features_) throw NnError::shape_mismatch({0, num_features_}, shape);
  const std::size_t rows = shape[0], n = shape[1];
  const Tensor gamma = gamma_.data();
  const Tensor beta = beta_.data();
  // The loops below index both tensors through raw pointers up to n, so this must hold before the
  // first read.
  base::ensure(gamma.numel() >= n && beta.numel() >= n, "gamma and beta have a value per feature");

  auto saved = std::make_shared<Saved>();
  saved->rows = rows;
  saved->n = n;
  saved->gamma.assign(gamma.raw(), gamma.raw() + n);
  saved->inv.resize(rows);
  saved->x_hat = buffer::zeros(rows * n);
  std::vector<double> y = buffer::zeros(rows * n);
  {
    auto r = x.read();
    const double* xv = r.data().raw();
    const double count = static_cast<double>(n);
    const double* gv = gamma.raw();
    const double* bv = beta.raw();
    // A block of rows at a time: its three passes (mean, variance, output)
    // read the rows from cache after the first.
    double mean[gs::kGroupsAtOnce], var[gs::kGroupsAtOnce];
    for (std::size_t r0 = 0; r0 < rows; r0 += gs::kGroupsAtOnce) {
      const std::size_t width = std::min(gs::kGroupsAtOnce, rows - r0);
      const double* xb = xv + r0 * n;
      // The callback's i runs over the whole block, so xb[i] needs no row offset; k is the row
      // within the block.
      gs::sums(1, width, n, mean, [&](std::size_t, std::size_t i) { return xb[i]; });
      for (std::size_t k = 0; k < width; ++k) mean[k] = mean[k] / count;
      gs::sums(1, width, n, var, [&](std::size_t k, std::size_t i) {
        const double d = xb[i] - mean[k];
        return d * d;
      });
      for (std::size_t k = 0; k < width; ++k) {
        const std::size_t row = r0 + k;
        // kEps keeps the root above zero: a constant row has variance 0, so inv is about 316,
        // x_hat is 0 and y equals beta. For the row [1, 3] the mean is 2 and the variance 2 / 2 =
        // 1, so x_hat is about [-1, 1].
        const double inv = 1.0 / std::sqrt(var[k] / count + kEps);
        saved->inv[row] = inv;
        const double m = mean[k];
        const double* xr = xv + row * n;
        double* hr = saved->x_hat.data() + row * n;
        double* yr = y.data() + row * n;
        for (std::size_t j = 0; j < n; ++j) {
          const double h = (xr[j] - m) * inv;
          hr[j] = h;
          yr[j] = h * gv[j] + bv[j];
        }
      }
    }
  }
  const bool input_grad = x.requires_grad();
  return Variable::from_op(
      Tensor::from_vec_or_fault(std::move(y), shape), {x, gamma_, beta_},
      [saved = std::move(saved), input_grad](const Tensor& g) {
        const std::size_t rows = saved->rows, n = saved->n;
        if (g.numel() != rows * n) base::fault("valid shape");
        const double* gv = g.raw();
        const double* hv = saved->x_hat.data();
        const double* gam = saved->gamma.data();
        std::vector<double> dgamma(n, 0.0), dbeta(n, 0.0);
        std::vector<double> dx = input_grad ? buffer::zeros(rows * n) : std::vector<double>();
        const double count = static_cast<double>(n);
        const double per = 1.0 / count;
        double s1[gs::kGroupsAtOnce], s2[gs::kGroupsAtOnce];
        // One block of rows at a time, so g and x_hat come from memory once.
        // The gamma and beta gradients add the rows in ascending order.
        for (std::size_t r0 = 0; r0 < rows; r0 += gs::kGroupsAtOnce) {
          const std::size_t width = std::min(gs::kGroupsAtOnce, rows - r0);
          const double* gb = gv + r0 * n;
          const double* hb = hv + r0 * n;
          if (input_grad) {
            // s1 sums g * gamma over the row and s2 sums the same product times x_hat. i - k * n
            // recovers the column, which is what gamma is indexed by.
            gs::sums2(
                1, width, n, s1, s2, [&](std::size_t k, std::size_t i) { return gb[i] * gam[i - k * n]; },
                [&](std::size_t k, std::size_t i) { return gb[i] * gam[i - k * n] * hb[i]; });
            for (std::size_t k = 0; k < width; ++k) {
              const std::size_t row = r0 + k;
              const double inv = saved->inv[row], a = s1[k], b = s2[k];
              const double* gr = gv + row * n;
              const double* hr = hv + row * n;
              double* dr = dx.data() + row * n;
              // Each input also moves its row's mean (the a term) and variance (the b term). With
              // x_hat about [-1, 1], gamma 1 and g = [1, 0], a is 1 and b is -1, so both entries
              // come out near 0: shifting or stretching a row hardly changes its output.
              for (std::size_t j = 0; j < n; ++j) dr[j] = (count * gr[j] * gam[j] - a - hr[j] * b) * inv * per;
            }
          }
          for (std::size_t k = 0; k < width; ++k) {
            const double* gr = gb + k * n;
            const double* hr = hb + k * n;
            for (std::size_t j = 0; j < n; ++j) {
              dgamma[j] = dgamma[j] + gr[j] * hr[j];
              dbeta[j] = dbeta[j] + gr[j];
            }
          }
        }
        Grads grads;
        if (input_grad) {
          grads.push_back(Tensor::from_vec_or_fault(std::move(dx), {rows, n}));
        } else {
          // An empty entry holds the input's place, so gamma and beta stay second and third.
          grads.emplace_back();
        }
        grads.push_back(Tensor::from_vec_or_fault(std::move(dgamma), {n}));
        grads.push_back(Tensor::from_vec_or_fault(std::move(dbeta), {n}));
        return grads;
      });
}

}  // namespace ondrel_nn::layer::layernorm
