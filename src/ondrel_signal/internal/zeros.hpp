#pragma once
// The library's large result buffers. A zero-filled vector of gigabytes spends
// seconds writing the zeros and faulting its pages in before the first sample
// is computed, with no point at which a call could stop.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/cancel.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_signal::internal {

// n zero values in a fresh buffer, asked of the memory budget first and grown
// a stretch at a time with a cancellation check between stretches.
template <class T>
std::vector<T> zeros(std::size_t n) {
  constexpr std::size_t kStretch = std::size_t{1} << 20;
  std::vector<T> out = voveve_zida::tensor::buffer::reserved<T>(n);
  while (out.size() < n) {
    base::check_cancel();
    out.resize(out.size() + std::min(kStretch, n - out.size()));
  }
  return out;
}

}  // namespace ondrel_signal::internal
