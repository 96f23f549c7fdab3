#include "ondrel_nn/layer/positional.hpp"

#include <utility>

namespace ondrel_nn::layer::positional {

Variable causal_mask(std::size_t seq_len) {
  // zeros() refuses a seq_len whose square does not fit in 64 bits.
  variable::Tensor mask = variable::Tensor::zeros({seq_len, seq_len});
  double* m = mask.raw_mut();
  for (std::size_t i = 0; i < seq_len; ++i) {
    for (std::size_t j = 0; j <= i; ++j) m[i * seq_len + j] = 1.0;
  }
  return Variable(std::move(mask), false);
}

}  // namespace ondrel_nn::layer::positional
