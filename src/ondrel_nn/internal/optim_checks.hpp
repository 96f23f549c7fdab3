#pragma once
// The shape checks of the optimisers' updates. A failed check is an internal
// fault (autograd always gives a gradient its value's shape), raised before
// any element of the parameter or its state is written.
#include <cstddef>

#include "ondrel_nn/variable.hpp"

namespace ondrel_nn::optim::internal {

// Fault "{what}: " + the core's dimension-mismatch rendering of a and b,
// unless both have the same shape.
void require_same_shape(const char* what, const variable::Tensor& a, const variable::Tensor& b);

// Fault "update data length matches param shape: ..." when fewer than the
// parameter's element count of new values can be formed.
void require_update_length(const variable::Tensor& param, std::size_t available);

}  // namespace ondrel_nn::optim::internal
