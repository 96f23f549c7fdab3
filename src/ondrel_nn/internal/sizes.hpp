#pragma once
// Sizes that come from callers (layer sizes, input shapes) are multiplied with
// checked arithmetic before anything is allocated. A product that does not fit
// in 64 bits, or a buffer larger than the memory the process can still get, is
// refused as base::MemoryLimit (MemoryError in Python) naming the buffer,
// instead of wrapping or letting the kernel kill the process when the pages
// are first touched.
#include <cstddef>
#include <initializer_list>
#include <new>

namespace ondrel_nn::sizes {

[[noreturn]] void too_many(std::size_t a, std::size_t b);

inline std::size_t mul(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) too_many(a, b);
  return r;
}

inline std::size_t product(std::initializer_list<std::size_t> sizes) {
  std::size_t r = 1;
  for (std::size_t s : sizes) r = mul(r, s);
  return r;
}

// Throws base::MemoryLimit when `count` doubles exceed the memory at hand.
void check_fits(std::size_t count);

}  // namespace ondrel_nn::sizes
