#pragma once
// Differentiable losses. Each reads its two operands once, returns a node of
// shape [1] holding the loss, with the operands as inputs in argument order, and
// a backward function that scales everything by the first element g of the
// incoming gradient and returns one gradient per operand. n is the element
// count of the first operand; sums run in storage order. Empty operands give
// 0/0, a NaN, and empty gradients.
#include "ondrel_nn/error.hpp"
#include "ondrel_nn/variable.hpp"

namespace ondrel_nn::loss {

// The four losses of equal-shaped operands refuse other shapes with
// ShapeMismatch {expected: the second operand's shape, got: the first's}.

// (sum of d^2) / n with d = pred - target; gradients d * ((g * 2) / n) and its negation.
Variable mse_loss(const Variable& pred, const Variable& target);
// Mean of (d * 0.5) * d where |d| <= delta, else (|d| - 0.5 * delta) * delta;
// the target's gradient is zeros.
Variable huber_loss(const Variable& pred, const Variable& target, double delta);
// Binary cross-entropy of probabilities clamped into [1e-7, 1 - 1e-7] (NaN
// becomes 1e-7); the target's gradient is zeros.
Variable bce_loss(const Variable& pred, const Variable& target);
// Focal loss of raw scores against 0/1 labels; the targets' gradient is zeros.
Variable focal_loss(const Variable& logits, const Variable& targets, double gamma, double alpha);

// Mean negative log-softmax of each row of logits [batch, classes] at the
// row's class. The class of row r comes from the targets' r-th element t in
// storage order: the smallest k in 0..=100000 with t < k + 1, else 0 (so
// fractions round down, values below 1 and NaN give 0).
// Errors, in order: logits not 2-D: ShapeMismatch {expected: [0, 0], got:
// logits' shape}; fewer than batch targets: ShapeMismatch {expected: [batch],
// got: targets' shape}; a class >= classes: IndexOutOfBounds {index: class,
// len: classes}. The targets' gradient is zeros of the targets' shape.
Variable cross_entropy_loss(const Variable& logits, const Variable& targets);

}  // namespace ondrel_nn::loss
