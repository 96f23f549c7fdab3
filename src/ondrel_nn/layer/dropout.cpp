/*
 * Fills the output and a mask of per-element factors in one pass; the backward closure reuses that
 * mask, so it draws nothing.
 */
#include "ondrel_nn/layer/dropout.hpp"

#include <utility>

#include "base/fault.hpp"

namespace ondrel_nn::layer::dropout {

using variable::Grads;
using variable::Tensor;

Variable Dropout::forward(const Variable& x) const {
  if (!training_) return x;
  Tensor xv = x.data();
  // Infinite when p_ is 1, but then every element is dropped and the factor goes unused.
  const double scale = 1.0 / (1.0 - p_);
  const std::size_t n = xv.numel();
  std::vector<double> mask(n);
  double* y = xv.raw_mut();
  for (std::size_t i = 0; i < n; ++i) {
    const double u = rng_.next_f64();
    // With p_ = 0.25, a draw of 0.2 drops and 0.25 keeps, scaled by 4/3.
    if (p_ > u) {
      mask[i] = 0.0;
      y[i] = 0.0;
    } else {
      mask[i] = scale;
      y[i] = y[i] * scale;
    }
  }
  Tensor m = Tensor::from_vec_or_fault(std::move(mask), xv.shape());
  return Variable::from_op(std::move(xv), {x}, [m = std::move(m)](const Tensor& g) {
    if (g.shape() != m.shape()) base::fault("shapes match from forward pass");
    Tensor out = g;
    double* o = out.raw_mut();
    const double* mv = m.raw();
    for (std::size_t i = 0; i < out.numel(); ++i) o[i] = o[i] * mv[i];
    Grads grads;
    grads.push_back(std::move(out));
    return grads;
  });
}

}  // namespace ondrel_nn::layer::dropout
