#pragma once
// Sorting. The members Tensor::sort, Tensor::argsort and Tensor::sort_axis are
// defined in sort.cpp; the run-level routine below is the one method all three
// use, offered to other modules that sort plain runs of elements.
//
// Order: a before b when a < b, as numbers whatever floating-point mode the
// thread runs in (one that flushes subnormals still sees them ordered and
// gets them back unchanged). Up to 20 items are sorted by straight
// insertion (stable; a NaN never moves and nothing moves past it). Longer runs
// come out as a stable sort leaves them: every NaN last, in input order with
// its bits, and -0.0 and +0.0 in their input order. f64, f32, i64 and i32
// elements take a vectorised quicksort where the processor has AVX2 or
// 512-bit vectors and a radix sort elsewhere (NaNs of floats set aside and
// put back after either, and zeros of both signs put back in input order);
// repeated keys are split off once each.
#include <cstddef>
#include <cstdint>
#include <span>

#include "voveve_zida/tensor/tensor.hpp"

namespace voveve_zida::tensor::sort {

// Sorts the run in place, ascending.
template <Scalar T>
void sort_run(std::span<T> run);

// For tests and benchmarks: a function the quicksort of doubles calls before
// each choice of a pivot, with the run, its length and the positions of the
// sample the pivot is taken from. It may change the run's values (an
// adversary that sets the sampled ones does). Null, the default: none.
using PivotHook = void (*)(double* run, std::size_t n, const std::size_t* sample, std::size_t count);
void set_pivot_hook(PivotHook hook) noexcept;

// For tests: the keys that the quicksort's passes over runs of doubles (its
// partitions, and its reads for a key other than the pivot) have gone over
// while a hook was set, counted from the start of the process.
std::uint64_t keys_passed() noexcept;

}  // namespace voveve_zida::tensor::sort
