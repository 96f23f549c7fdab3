#pragma once
// Result buffers for element loops. A std::vector sized up front is zero-filled
// before the loop overwrites it, and a large fresh buffer pays one page fault
// per 4 KiB on first touch; both cost as much as a whole element-wise pass.
// These helpers reserve the exact length, ask for huge pages on large buffers,
// and append the elements as they are computed (through a small chunk that
// stays in L1), so every element is written once.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <iterator>
#include <span>
#include <vector>

#include "base/cancel.hpp"
#include "base/memory.hpp"

namespace voveve_zida::tensor::buffer {

// Hints the kernel to back [p, p + bytes) with huge pages; ignored for small
// ranges and on systems without the hint. Never fails.
void advise_huge_pages(const void* p, std::size_t bytes) noexcept;

// Maps [p, p + bytes) writable at once (after any huge-page hint): one system
// call in place of a page fault per 4 KiB page, which costs most where the
// range is not huge-page aligned. Only for a range the caller is about to
// write in full: a mapped page it leaves unwritten is memory spent for
// nothing. Ignored for small ranges and on systems without it. Never fails.
void map_for_writing(void* p, std::size_t bytes) noexcept;

// An empty vector whose capacity is exactly n elements; a length beyond the
// process's memory is refused (MemoryError) before anything is reserved.
template <class T>
std::vector<T> reserved(std::size_t n) {
  base::require_elements(n, sizeof(T));
  std::vector<T> out;
  out.reserve(n);
  advise_huge_pages(out.data(), n * sizeof(T));
  return out;
}

// Random-access iterator over gen(0), gen(1), ...: lets vector::insert build
// each element straight from its generator, with no zero-fill and no copy.
template <class T, class Gen>
class GeneratorIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = T;

  GeneratorIterator(const Gen* gen, std::size_t i) : gen_(gen), i_(i) {}
  T operator*() const { return (*gen_)(i_); }
  T operator[](difference_type d) const { return (*gen_)(i_ + static_cast<std::size_t>(d)); }
  GeneratorIterator& operator++() { ++i_; return *this; }
  GeneratorIterator operator++(int) { GeneratorIterator c = *this; ++i_; return c; }
  GeneratorIterator& operator--() { --i_; return *this; }
  GeneratorIterator operator--(int) { GeneratorIterator c = *this; --i_; return c; }
  GeneratorIterator& operator+=(difference_type d) { i_ += static_cast<std::size_t>(d); return *this; }
  GeneratorIterator& operator-=(difference_type d) { i_ -= static_cast<std::size_t>(d); return *this; }
  GeneratorIterator operator+(difference_type d) const { GeneratorIterator c = *this; return c += d; }
  GeneratorIterator operator-(difference_type d) const { GeneratorIterator c = *this; return c -= d; }
  difference_type operator-(const GeneratorIterator& o) const {
    return static_cast<difference_type>(i_) - static_cast<difference_type>(o.i_);
  }
  bool operator==(const GeneratorIterator& o) const { return i_ == o.i_; }
  auto operator<=>(const GeneratorIterator& o) const { return i_ <=> o.i_; }

 private:
  const Gen* gen_;
  std::size_t i_;
};

// Elements made between two questions to the host (Ctrl-C): a pass over a
// tensor of billions of elements takes seconds.
inline constexpr std::size_t kCancelRun = std::size_t{1} << 20;

// n elements, element i being gen(i), generated in order.
template <class T, class Gen>
std::vector<T> generated(std::size_t n, const Gen& gen) {
  std::vector<T> out = reserved<T>(n);
  if (n <= kCancelRun) {  // the common case, in one run
    out.insert(out.end(), GeneratorIterator<T, Gen>(&gen, 0), GeneratorIterator<T, Gen>(&gen, n));
    return out;
  }
  for (std::size_t i0 = 0; i0 < n; i0 += kCancelRun) {
    if (i0 != 0) base::check_cancel();
    const std::size_t i1 = n - i0 < kCancelRun ? n : i0 + kCancelRun;
    out.insert(out.end(), GeneratorIterator<T, Gen>(&gen, i0), GeneratorIterator<T, Gen>(&gen, i1));
  }
  return out;
}

inline constexpr std::size_t kChunk = 1024;
static_assert(kCancelRun % kChunk == 0);

// n elements produced by fill(offset, dst, count), which writes count
// consecutive elements starting at position offset into dst (for kernels that
// work on runs, such as explicit vector code).
template <class T, class Fill>
std::vector<T> filled(std::size_t n, Fill&& fill) {
  std::vector<T> out = reserved<T>(n);
  alignas(64) T chunk[kChunk];
  for (std::size_t i = 0; i < n; i += kChunk) {
    if (i % kCancelRun == 0 && i != 0) base::check_cancel();
    const std::size_t count = std::min(kChunk, n - i);
    fill(i, chunk, count);
    out.insert(out.end(), chunk, chunk + count);
  }
  return out;
}

// A copy of src with capacity equal to its length, copied in runs with the
// host asked between them.
template <class T>
std::vector<T> copied(std::span<const T> src) {
  std::vector<T> out = reserved<T>(src.size());
  base::in_runs(src.size(), kCancelRun,
                [&](std::size_t i0, std::size_t i1) { out.insert(out.end(), src.begin() + i0, src.begin() + i1); });
  return out;
}

}  // namespace voveve_zida::tensor::buffer
