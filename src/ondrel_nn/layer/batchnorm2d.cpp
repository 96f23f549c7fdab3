/*
 * Height and width are merged into one position count per channel, with the product checked for
 * overflow: [8, 3, 4, 5] passes 8, 3 and 20 to the shared statistics code.
 */
#include "ondrel_nn/layer/batchnorm2d.hpp"

#include "ondrel_nn/internal/batch_stats.hpp"
#include "ondrel_nn/internal/sizes.hpp"

namespace ondrel_nn::layer::batchnorm2d {

Variable BatchNorm2d::forward(const Variable& x) const {
  const variable::Shape shape = x.shape();
  const std::size_t n = state_.running_mean.size();
  if (shape.size() < 4 || shape[1] != n) throw NnError::shape_mismatch({0, n, 0, 0}, shape);
  batch_stats::check_unit_tail(shape, 4);
  return batch_stats::forward(x, shape, shape[0], shape[1], sizes::mul(shape[2], shape[3]), state_);
}

}  // namespace ondrel_nn::layer::batchnorm2d
