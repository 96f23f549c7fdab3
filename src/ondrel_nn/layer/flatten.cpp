#include "ondrel_nn/layer/flatten.hpp"

#include "ondrel_nn/internal/sizes.hpp"
#include "ondrel_nn/ops.hpp"

namespace ondrel_nn::layer::flatten {

Variable Flatten::forward(const Variable& x) const {
  const variable::Shape shape = x.shape();
  if (shape.empty()) throw NnError::empty_input();
  std::size_t features = 1;
  // An empty batch can carry trailing sizes whose product does not fit.
  for (std::size_t i = 1; i < shape.size(); ++i) features = sizes::mul(features, shape[i]);
  if (shape.size() >= 2 && features == 0) throw NnError::empty_input();
  return ops::reshape(x, {shape[0], features});
}

}  // namespace ondrel_nn::layer::flatten
