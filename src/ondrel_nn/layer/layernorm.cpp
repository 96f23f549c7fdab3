#include "ondrel_nn/layer/layernorm.hpp"

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "base/fault.hpp"
#include "ondrel_nn/internal/group_sums.hpp"
#include "ondrel_nn/internal/sizes.hpp"

namespace ondrel_nn::layer::layernorm {

using variable::Grads;
using variable::Shape;
using variable::Tensor;
namespace gs = group_sums;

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
  std::vector<double> gamma;
};

}  // namespace

Variable LayerNorm::forward(const Variable& x) const {
  const Shape shape = x.shape();
  if (shape.size() != 2 || shape[1] != num_features_) throw NnError::shape_mismatch({0, num_features_}, shape);
  const std::size_t rows = shape[0], n = shape[1];
  const Tensor gamma = gamma_.data();
  const Tensor beta = beta_.data();
  base::ensure(gamma.numel() >= n && beta.numel() >= n, "gamma and beta have a value per feature");

  auto saved = std::make_shared<Saved>();
  saved->rows = rows;
  saved->n = n;
  saved->gamma.assign(gamma.raw(), gamma.raw() + n);
  saved->inv.resize(rows);
  saved->x_hat.resize(rows * n);
  std::vector<double> y(rows * n);
  {
    auto r = x.read();
    const double* xv = r.data().raw();
    const double count = static_cast<double>(n);
    std::vector<double> mean(rows), var(rows);
    gs::sums(1, rows, n, mean.data(), [&](std::size_t, std::size_t i) { return xv[i]; });
    for (std::size_t row = 0; row < rows; ++row) mean[row] = mean[row] / count;
    gs::sums(1, rows, n, var.data(), [&](std::size_t row, std::size_t i) {
      const double d = xv[i] - mean[row];
      return d * d;
    });
    const double* gv = gamma.raw();
    const double* bv = beta.raw();
    for (std::size_t row = 0; row < rows; ++row) {
      const double inv = 1.0 / std::sqrt(var[row] / count + kEps);
      saved->inv[row] = inv;
      const double m = mean[row];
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
  const bool input_grad = x.requires_grad();
  return Variable::from_op(
      Tensor::from_vec_or_fault(std::move(y), shape), {x, gamma_, beta_},
      [saved = std::move(saved), input_grad](const Tensor& g) {
        const std::size_t rows = saved->rows, n = saved->n;
        if (g.numel() != rows * n) base::fault("valid shape");
        const double* gv = g.raw();
        const double* hv = saved->x_hat.data();
        const double* gam = saved->gamma.data();
        std::vector<double> dgamma(n), dbeta(n);
        gs::sums(rows, n, 1, dgamma.data(), [&](std::size_t, std::size_t i) { return gv[i] * hv[i]; });
        gs::sums(rows, n, 1, dbeta.data(), [&](std::size_t, std::size_t i) { return gv[i]; });
        Grads grads;
        if (input_grad) {
          std::vector<double> s1(rows), s2(rows);
          gs::sums(1, rows, n, s1.data(), [&](std::size_t row, std::size_t i) { return gv[i] * gam[i - row * n]; });
          gs::sums(1, rows, n, s2.data(), [&](std::size_t row, std::size_t i) { return gv[i] * gam[i - row * n] * hv[i]; });
          std::vector<double> dx(rows * n);
          const double count = static_cast<double>(n);
          const double per = 1.0 / count;
          for (std::size_t row = 0; row < rows; ++row) {
            const double inv = saved->inv[row], a = s1[row], b = s2[row];
            const double* gr = gv + row * n;
            const double* hr = hv + row * n;
            double* dr = dx.data() + row * n;
            for (std::size_t j = 0; j < n; ++j) dr[j] = (count * gr[j] * gam[j] - a - hr[j] * b) * inv * per;
          }
          grads.push_back(Tensor::from_vec_or_fault(std::move(dx), {rows, n}));
        } else {
          grads.emplace_back();
        }
        grads.push_back(Tensor::from_vec_or_fault(std::move(dgamma), {n}));
        grads.push_back(Tensor::from_vec_or_fault(std::move(dbeta), {n}));
        return grads;
      });
}

}  // namespace ondrel_nn::layer::layernorm
