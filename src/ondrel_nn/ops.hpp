#pragma once
// Differentiable matrix and shape operations over Variables. Each reads its
// operands' values once, computes the result with the tensor core and returns
// a node whose backward function owns what it needs from this call, so a
// later change of an operand's value does not alter a recorded pass.
#include "ondrel_nn/error.hpp"
#include "ondrel_nn/variable.hpp"

namespace ondrel_nn::ops {

using variable::Shape;

// a [m, k] times b [k, n]. The shapes are the caller's to establish: others
// are an internal fault ("matmul shapes validated at call site: ..."). The
// backward gives g * b^T to a and a^T * g to b.
Variable matmul(const Variable& a, const Variable& b);

// x [rows, cols, ...] with bias[c] added to every element of column c (the
// first cols elements of the bias are used; a third axis only of size 1). The
// backward gives g to x and the column sums of g, shape [cols], to the bias.
Variable add_bias(const Variable& x, const Variable& bias);

// The transposed 2-D value as a node; its backward transposes the gradient
// back. A value that is not 2-D is NnError::CoreError (InvalidArgument).
Variable transpose(const Variable& x);

// The value under a new shape of the same element count (otherwise
// NnError::CoreError InvalidShape); the backward reshapes the gradient to the
// input's shape, so gradients flow through the view.
Variable reshape(const Variable& x, Shape shape);

// a + b element by element, for two values of one shape (any rank): residual
// sums. Other shapes are ShapeMismatch {expected: a's shape, got: b's shape}.
// The backward hands the incoming gradient to both operands.
Variable add(const Variable& a, const Variable& b);

}  // namespace ondrel_nn::ops
