/*
 * The feature count comes from the running mean's length, and the shared statistics code is told
 * there is one position per feature, leaving only the batch to average over.
 */
#include "ondrel_nn/layer/batchnorm.hpp"

#include "ondrel_nn/internal/batch_stats.hpp"

namespace ondrel_nn::layer::batchnorm {

Variable BatchNorm1d::forward(const Variable& x) const {
  const variable::Shape shape = x.shape();
  const std::size_t n = state_.running_mean.size();
  if (shape.size() < 2 || shape[1] != n) throw NnError::shape_mismatch({0, n}, shape);
  batch_stats::check_unit_tail(shape, 2);
  return batch_stats::forward(x, shape, shape[0], shape[1], 1, state_);
}

}  // namespace ondrel_nn::layer::batchnorm
