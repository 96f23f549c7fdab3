#pragma once
// Differentiable activations. Each result node has the input as its only input
// and a backward function that owns the forward values it needs. The
// element-wise three accept any shape; the row-wise two need a 2-D input.
#include "ondrel_nn/error.hpp"
#include "ondrel_nn/variable.hpp"

namespace ondrel_nn::functional {

// y = x where x > 0, else 0.0 (NaN and -0.0 give 0.0); gradient g * (1.0 where x > 0, else 0.0).
Variable relu(const Variable& x);
// y = 1 / (1 + exp(-x)); gradient g * ((1 - y) * y).
Variable sigmoid(const Variable& x);
// y = (exp(x) - exp(-x)) / (exp(x) + exp(-x)), with the two exponentials
// evaluated as written; where one of them overflows, y is the limit 1 or -1.
// Gradient g * (1 - y * y).
Variable tanh_fn(const Variable& x);

// Row-wise over the last axis of a [rows, cols] input; any other rank is
// ShapeMismatch {expected: [0, 0], got: the input's shape}. Each row's maximum
// (the first element, replaced by every later one strictly greater) is
// subtracted before the exponentials. A [rows, 0] input gives an empty result.
Variable softmax(const Variable& x);
Variable log_softmax(const Variable& x);

}  // namespace ondrel_nn::functional
