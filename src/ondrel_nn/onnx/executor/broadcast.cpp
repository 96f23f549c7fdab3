/*
 * Shape arithmetic for broadcasting: the merged shape of two operands and row-major strides.
 */
#include "ondrel_nn/onnx/executor/broadcast.hpp"

#include <algorithm>

#include "ondrel_nn/error.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_nn::onnx::executor {

// Shapes are aligned at their last axes and a missing leading axis takes the other's size: {2, 3,
// 1} with {4} gives {2, 3, 4}.
Shape broadcast_shape(const Shape& a, const Shape& b) {
  const std::size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool has_a = i >= n - a.size();
    const bool has_b = i >= n - b.size();
    const std::size_t x = has_a ? a[i - (n - a.size())] : 1;
    const std::size_t y = has_b ? b[i - (n - b.size())] : 1;
    if (!has_a) out[i] = y;
    else if (!has_b) out[i] = x;
    else if (x == y || y == 1) out[i] = x;
    else if (x == 1) out[i] = y;
    else
      throw NnError::onnx("cannot broadcast shapes " + voveve_zida::error::list_form(a) + " and " +
                          voveve_zida::error::list_form(b));
  }
  return out;
}

Shape compute_strides(const Shape& shape) {
  Shape s(shape.size());
  std::size_t acc = 1;
  // Walks from the last axis, so {2, 3, 4} gives {12, 4, 1}; an empty shape gives no strides.
  for (std::size_t i = shape.size(); i-- > 0;) {
    s[i] = acc;
    acc *= shape[i];
  }
  return s;
}

}  // namespace ondrel_nn::onnx::executor
