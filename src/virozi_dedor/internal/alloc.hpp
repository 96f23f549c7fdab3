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

}  // namespace virozi_dedor::alloc
