#pragma once
// Large column buffers. Columns of millions of rows are read at random
// (gathers, joins) and written once; backing them with transparent huge pages
// where the system offers them cuts both the page faults of the first write
// and the TLB misses of random reads several-fold.
#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "voveve_zida/tensor/buffer.hpp"

namespace ondrel_frame::series::buffer {

// Asks the system to back the untouched pages of [p, p + bytes) with huge
// pages (the tensor core's hint, shared by all large buffers); ignored for
// small ranges and where unsupported.
inline void advise_large(const void* p, std::size_t bytes) noexcept {
  voveve_zida::tensor::buffer::advise_huge_pages(p, bytes);
}

// Elements written between two questions to the host (Ctrl-C) while a
// column is filled or copied: clearing or copying tens of millions of rows
// takes a good part of a second.
inline constexpr std::size_t kStretch = std::size_t{1} << 20;

// n copies of value in a buffer advised before its first write.
template <class T>
std::vector<T> filled(std::size_t n, const T& value) {
  std::vector<T> v;
  v.reserve(n);
  advise_large(v.data(), n * sizeof(T));
  while (v.size() < n) {
    if (!v.empty()) base::check_cancel();
    v.resize(v.size() + std::min(kStretch, n - v.size()), value);
  }
  return v;
}

// n value-initialised elements in a buffer advised before its first write.
template <class T>
std::vector<T> zeroed(std::size_t n) {
  return filled<T>(n, T{});
}

// A copy of src in a buffer advised before its first write.
template <class T>
std::vector<T> copied(std::span<const T> src) {
  std::vector<T> v;
  v.reserve(src.size());
  advise_large(v.data(), src.size() * sizeof(T));
  base::in_runs(src.size(), kStretch, [&](std::size_t i0, std::size_t i1) {
    v.insert(v.end(), src.begin() + static_cast<std::ptrdiff_t>(i0), src.begin() + static_cast<std::ptrdiff_t>(i1));
  });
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
