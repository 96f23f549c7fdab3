#include "ondrel_nn/layer/linear.hpp"

#include <utility>

#include "ondrel_nn/init.hpp"
#include "ondrel_nn/internal/attention_kernel.hpp"
#include "ondrel_nn/internal/sizes.hpp"
#include "ondrel_nn/ops.hpp"

namespace ondrel_nn::layer::linear {

namespace {

Variable new_weight(std::size_t in_features, std::size_t out_features, voveve_zida::random::Rng& rng) {
  sizes::check_fits(sizes::mul(out_features, in_features));
  sizes::check_fits(out_features);  // the bias
  return Variable(init::kaiming_uniform({out_features, in_features}, rng), true);
}

}  // namespace

Linear::Linear(std::size_t in_features, std::size_t out_features, bool bias, voveve_zida::random::Rng& rng)
    : weight_(new_weight(in_features, out_features, rng)) {
  if (bias) bias_.emplace(variable::Tensor::zeros({out_features}), true);
}

Variable Linear::forward(const Variable& x) const {
  // The weight is read anew on every call, so a value an optimiser wrote is
  // seen. A weight that is no longer 2-D fails in the transpose.
  const variable::Shape ws = weight_.shape();
  if (ws.size() == 2) {
    variable::Shape shape = x.shape();
    if (shape.size() != 2 || shape[1] != ws[1]) throw NnError::shape_mismatch({0, ws[1]}, std::move(shape));
    // With a bias of one value per output, one dense node: the bits of the
    // product and bias nodes below, without transposing the input and the
    // weight's gradient on every pass.
    if (bias_ && bias_->shape() == variable::Shape{ws[0]}) return attention_kernel::stacked_projection(x, {weight_, *bias_});
  }
  Variable wt = ops::transpose(weight_);
  Variable out = ops::matmul(x, wt);
  if (bias_) out = ops::add_bias(out, *bias_);
  return out;
}

std::vector<Variable> Linear::parameters() const {
  std::vector<Variable> params{weight_};
  if (bias_) params.push_back(*bias_);
  return params;
}

}  // namespace ondrel_nn::layer::linear
