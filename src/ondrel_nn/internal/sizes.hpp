#pragma once
// Sizes that come from callers (layer sizes, input shapes) are multiplied with
// checked arithmetic before anything is allocated. A product that does not fit
// in 64 bits, or a buffer larger than the machine's memory, is reported as
// std::bad_alloc (MemoryError in Python) instead of wrapping or letting the
// kernel kill the process when the pages are first touched.
#include <cstddef>
#include <initializer_list>
#include <new>

namespace ondrel_nn::sizes {

inline std::size_t mul(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw std::bad_alloc();
  return r;
}

inline std::size_t product(std::initializer_list<std::size_t> sizes) {
  std::size_t r = 1;
  for (std::size_t s : sizes) r = mul(r, s);
  return r;
}

// Throws std::bad_alloc when `count` doubles exceed the physical memory.
void check_fits(std::size_t count);

}  // namespace ondrel_nn::sizes
