#pragma once
// Element-wise operations: each runs one WGSL kernel over the elements and
// returns a new tensor on the first operand's device once the work is
// submitted. Inputs are never written. Tensors without elements give empty
// results without GPU work; more than 16,776,960 elements exceed one dispatch.
#include "ondrel_gpu/tensor.hpp"

namespace ondrel_gpu::ops {

// Two operands of equal shape (GpuError::DimensionMismatch {a's shape, b's
// shape} otherwise) on one device.
GpuTensor add(const GpuTensor& a, const GpuTensor& b);
GpuTensor sub(const GpuTensor& a, const GpuTensor& b);
GpuTensor mul(const GpuTensor& a, const GpuTensor& b);
GpuTensor div(const GpuTensor& a, const GpuTensor& b);

GpuTensor add_scalar(const GpuTensor& input, float scalar);
GpuTensor mul_scalar(const GpuTensor& input, float scalar);
// Adds the scalar with its sign bit flipped.
GpuTensor sub_scalar(const GpuTensor& input, float scalar);

GpuTensor relu(const GpuTensor& input);
GpuTensor sigmoid(const GpuTensor& input);
// ±1 where the exponentials overflow f32 (|x| > 88).
GpuTensor tanh_op(const GpuTensor& input);
GpuTensor negate(const GpuTensor& input);
GpuTensor exp(const GpuTensor& input);
GpuTensor log(const GpuTensor& input);

// A new tensor of `shape` holding `value` everywhere.
GpuTensor fill(const GpuDevice& device, tensor::Shape shape, float value);

}  // namespace ondrel_gpu::ops
