#pragma once
// Large column buffers. Columns of millions of rows are read at random
// (gathers, joins) and written once; backing them with transparent huge pages
// where the system offers them cuts both the page faults of the first write
// and the TLB misses of random reads several-fold.
#include <cstddef>
#include <string>
#include <vector>

#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_frame::series::buffer {

// Asks the system to back the untouched pages of [p, p + bytes) with huge
// pages (the tensor core's hint, shared by all large buffers); ignored for
// small ranges and where unsupported.
inline void advise_large(const void* p, std::size_t bytes) noexcept {
  voveve_zida::tensor::buffer::advise_huge_pages(p, bytes);
}

// n value-initialised elements in a buffer advised before its first write.
template <class T>
std::vector<T> zeroed(std::size_t n) {
  std::vector<T> v;
  v.reserve(n);
  advise_large(v.data(), n * sizeof(T));
  v.resize(n);
  return v;
}

template <class T>
std::vector<T> filled(std::size_t n, const T& value) {
  std::vector<T> v;
  v.reserve(n);
  advise_large(v.data(), n * sizeof(T));
  v.resize(n, value);
  return v;
}

// An empty string with room for `bytes`, advised before its first write.
inline std::string reserved_bytes(std::size_t bytes) {
  std::string s;
  s.reserve(bytes);
  advise_large(s.data(), bytes);
  return s;
}

}  // namespace ondrel_frame::series::buffer
