#pragma once
// Element-wise, selection and reduction nodes for losses assembled from a few
// network outputs: each reads its operands once, computes the value in plain
// arithmetic and records a backward function that owns what it needs. Shapes
// are the caller's to establish; a mismatch is NnError ShapeMismatch.
#include <cstddef>
#include <vector>

#include "ondrel_nn/error.hpp"
#include "ondrel_nn/variable.hpp"

namespace ondrel_nn::ops {

// The elements of x at the given positions of its storage order, as a [n]
// node; the backward adds g[k] at position index[k] (repeats accumulate). A
// position past the end is NnError IndexOutOfBounds.
Variable pick(const Variable& x, const std::vector<std::size_t>& index);

// x + c, x * c and x / c element-wise; gradients g, g * c and g / c.
Variable add_scalar(const Variable& x, double c);
Variable scale(const Variable& x, double c);
Variable div_scalar(const Variable& x, double c);
// exp(x), ln(x) and x * x element-wise; gradients g * exp(x), g / x, g * (x + x).
Variable exp(const Variable& x);
Variable log(const Variable& x);
Variable square(const Variable& x);
// max(x, lo) then min(that, hi), a NaN giving lo; gradient g where
// lo <= x <= hi, else 0.
Variable clamp(const Variable& x, double lo, double hi);
// b where a is NaN or b < a, else a, element-wise over equal shapes; the
// gradient goes to the operand chosen.
Variable minimum(const Variable& a, const Variable& b);
// a * b element-wise over equal shapes (the sum is ops::add); gradients
// (g * b, g * a).
Variable elementwise_mul(const Variable& a, const Variable& b);
// [rows, n] beside [rows, m] as [rows, n + m]; each operand gets its columns
// of the gradient back.
Variable concat_cols(const Variable& a, const Variable& b);
// Sum of all elements in storage order from 0.0, as [1]; gradient g[0] everywhere.
Variable sum(const Variable& x);
// Sum of a[i] * b[i] in storage order from 0.0, as [1], over equal element counts.
Variable dot(const Variable& a, const Variable& b);
// The one-element variables side by side as [n] (each operand of any shape
// holding one value); the backward hands g[k] to operand k in its shape.
Variable stack_scalars(const std::vector<Variable>& xs);
// Probabilities over all elements of x (any shape, kept): m = the largest
// value with NaN skipped, e = exp(x - m), p = e / (sum of e in storage order).
// Gradient p * (g - sum(g * p)).
Variable softmax_flat(const Variable& x);

}  // namespace ondrel_nn::ops
