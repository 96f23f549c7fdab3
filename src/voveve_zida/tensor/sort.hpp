#pragma once
// Sorting. The members Tensor::sort, Tensor::argsort and Tensor::sort_axis are
// defined in sort.cpp; the run-level routine below is the one method all three
// use, offered to other modules that sort plain runs of elements.
//
// Order: a before b when a < b. Up to 20 items are sorted by straight
// insertion (stable; a NaN never moves and nothing moves past it). Longer runs
// are sorted by an in-place quicksort (vectorised where the processor allows,
// heapsort past a depth limit); floats first set their NaNs apart at the end,
// so that every comparison is consistent. Equal items (-0.0 and +0.0
// included) may end in any relative order.
#include <span>

#include "voveve_zida/tensor/tensor.hpp"

namespace voveve_zida::tensor::sort {

// Sorts the run in place, ascending.
template <Scalar T>
void sort_run(std::span<T> run);

}  // namespace voveve_zida::tensor::sort
