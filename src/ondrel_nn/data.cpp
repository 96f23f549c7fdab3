/*
 * Checks that features and targets agree on their first axis, then serves sample i as entry i of
 * both.
 */
#include "ondrel_nn/data.hpp"

#include "ondrel_nn/error.hpp"

namespace ondrel_nn::data {

namespace {

std::size_t first_size(const Tensor& t) {
  if (t.ndim() == 0) throw NnError::shape_mismatch({0}, {});
  return t.shape()[0];
}

}  // namespace

// len_ reads x_ because x is already moved from; this relies on x_ being declared before len_.
TensorDataset::TensorDataset(Tensor x, Tensor y) : x_(std::move(x)), y_(std::move(y)), len_(first_size(x_)) {
  const std::size_t ny = first_size(y_);
  if (ny != len_) throw NnError::shape_mismatch({len_}, {ny});
}

std::pair<Tensor, Tensor> TensorDataset::get(std::size_t index) const {
  if (index >= len_) throw NnError::index_out_of_bounds(index, len_);
  Tensor features = x_.select(0, index);
  return {std::move(features), y_.select(0, index)};
}

static_assert(Dataset<TensorDataset>);

}  // namespace ondrel_nn::data
