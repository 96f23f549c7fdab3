#pragma once
// Output buffers of image routines. Large fresh buffers are backed by huge
// pages where the system allows (far fewer page faults on first touch); the
// elements are zero before the routine overwrites them.
#include <cstddef>
#include <vector>

#include "voveve_zida/tensor/buffer.hpp"

namespace virozi_dedor::alloc {

template <class T>
std::vector<T> buffer(std::size_t n, T value = T{}) {
  std::vector<T> out = voveve_zida::tensor::buffer::reserved<T>(n);
  out.resize(n, value);
  return out;
}

// An empty vector with room for n elements, for results appended run by run
// (vector::insert writes each element once, with no zero-fill first).
template <class T>
std::vector<T> reserved(std::size_t n) {
  return voveve_zida::tensor::buffer::reserved<T>(n);
}

}  // namespace virozi_dedor::alloc
