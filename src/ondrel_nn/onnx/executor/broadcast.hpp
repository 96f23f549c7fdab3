#pragma once
// The shape routines of the broadcasting operators and the reductions.
#include <cstddef>
#include <vector>

namespace ondrel_nn::onnx::executor {

using Shape = std::vector<std::size_t>;

// Right-aligned broadcasting; "cannot broadcast shapes {a} and {b}".
Shape broadcast_shape(const Shape& a, const Shape& b);

// Row-major strides: the last is 1, each earlier one the next times the next size.
Shape compute_strides(const Shape& shape);

}  // namespace ondrel_nn::onnx::executor
