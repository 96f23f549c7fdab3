#pragma once
// Output buffers of image routines. Large fresh buffers are backed by huge
// pages where the system allows (far fewer page faults on first touch); the
// elements are zero before the routine overwrites them.
#include <cstddef>
#include <vector>

#include "base/cancel.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace virozi_dedor::alloc {

// Filled in steps of 64 MiB with a cancel check between them: the first
// touch of tens of gigabytes takes seconds.
template <class T>
std::vector<T> buffer(std::size_t n, T value = T{}) {
  std::vector<T> out = voveve_zida::tensor::buffer::reserved<T>(n);
  constexpr std::size_t kStep = (std::size_t{64} << 20) / sizeof(T);
  while (out.size() < n) {
    base::check_cancel();
    out.resize(n - out.size() > kStep ? out.size() + kStep : n, value);
  }
  return out;
}

// An empty vector with room for n elements, for results appended run by run
// (vector::insert writes each element once, with no zero-fill first).
template <class T>
std::vector<T> reserved(std::size_t n) {
  return voveve_zida::tensor::buffer::reserved<T>(n);
}

}  // namespace virozi_dedor::alloc
