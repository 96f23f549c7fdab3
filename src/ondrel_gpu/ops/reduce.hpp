#pragma once
// Reductions of a whole tensor to one value on the host. They wait for the
// device: the value is read back.
#include "ondrel_gpu/tensor.hpp"

namespace ondrel_gpu::ops {

// The sum by a multi-pass workgroup tree (each pass turns every run of 256
// values into one pairwise partial sum) and one 4-byte read-back; a one-element
// tensor is read directly, an empty one sums to 0. More than 16,776,960
// elements exceed one dispatch (GpuError::InvalidShape).
float sum(const GpuTensor& input);
// sum / numel in f32; NaN for an empty tensor.
float mean(const GpuTensor& input);

}  // namespace ondrel_gpu::ops
