#pragma once
// Sorting. The members Tensor::sort, Tensor::argsort and Tensor::sort_axis are
// defined in sort.cpp; the run-level routine below is the one method all three
// use, offered to other modules that sort plain runs of elements.
//
// Order: a before b when a < b. Up to 20 items are sorted by straight
// insertion (stable; a NaN never moves and nothing moves past it). Longer runs
// are sorted by the total order of the elements' bit keys (floats: -0.0 just
// below +0.0, NaNs beyond the infinities), which agrees with < wherever < is
// an order; equal items may end in any relative order.
#include <span>

#include "voveve_zida/tensor/tensor.hpp"

namespace voveve_zida::tensor::sort {

// Sorts the run in place, ascending.
template <Scalar T>
void sort_run(std::span<T> run);

}  // namespace voveve_zida::tensor::sort
