#pragma once
// Element loops built straight into their result vector (buffer::generated)
// at a vector width the processor has. The same generator is compiled twice:
// for the base instruction set and with AVX2; each copy inlines the whole
// fill loop so that the compiler vectorises it at that width. Vectorising
// never changes a result (no contraction, no reassociation in this build),
// so both widths give the same bits. These loops are bound by memory
// traffic: 512-bit vectors measured no faster than 256-bit ones (and the
// square root of doubles slower), so AVX-512 machines run the AVX2 loop.
#include <cstddef>
#include <vector>

#include "voveve_zida/tensor/buffer.hpp"

namespace voveve_zida::tensor::wide_loop {

// Which width runs. Auto takes AVX2 where the processor has it; the others
// are for tests that compare the widths, and fall back to Auto where the
// processor lacks the instructions.
enum class Path { Auto, Base, Avx2 };

void force_path(Path p) noexcept;
// The width that runs now, after Auto and the processor are taken into account.
Path active_path() noexcept;

#if defined(__x86_64__) && defined(__GNUC__)
template <class T, class Gen>
[[gnu::target("avx2"), gnu::flatten]] std::vector<T> generated_avx2(std::size_t n, const Gen& gen) {
  return buffer::generated<T>(n, gen);
}
#endif

// n elements, element i being gen(i), generated in order.
template <class T, class Gen>
std::vector<T> generated(std::size_t n, const Gen& gen) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (active_path() == Path::Avx2) return generated_avx2<T>(n, gen);
#endif
  return buffer::generated<T>(n, gen);
}

}  // namespace voveve_zida::tensor::wide_loop
