#pragma once
// Matrix kernels over 2-D tensors, 16 x 16 invocations a workgroup. They
// return a new tensor once the work is submitted. More than 1,048,560 rows or
// columns (65,535 workgroups of 16), or an operand or result of more than
// 33,554,432 elements (one 128 MiB binding), is GpuError::InvalidShape
// "matrix exceeds the GPU dispatch limit".
#include "ondrel_gpu/tensor.hpp"

namespace ondrel_gpu::ops {

// [m, k] @ [k, n] -> [m, n], products added in ascending inner index.
// GpuError::InvalidShape "matmul requires 2-D tensors"; GpuError::DimensionMismatch
// {[k of a, n], b's shape} when the inner sizes differ. k = 0 gives zeros.
GpuTensor matmul(const GpuTensor& a, const GpuTensor& b);
// [rows, cols] -> [cols, rows]; GpuError::InvalidShape "transpose requires a 2-D tensor".
GpuTensor transpose(const GpuTensor& input);

}  // namespace ondrel_gpu::ops
