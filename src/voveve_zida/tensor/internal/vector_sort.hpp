#pragma once
// Ascending in-place sorts of plain keys by a vectorised quicksort that picks
// its instruction set (SSE4, AVX2, AVX-512) at run time. Equal keys end in any
// relative order, and float runs must hold no NaN.
#include <cstddef>
#include <cstdint>

namespace voveve_zida::tensor::vector_sort {

void sort(double* a, std::size_t n);
void sort(float* a, std::size_t n);
void sort(std::int64_t* a, std::size_t n);
void sort(std::int32_t* a, std::size_t n);

// Which width runs. Auto takes the widest the processor has; the others are
// for tests that compare the widths, and return false (leaving Auto) where the
// processor lacks the instructions.
enum class Path { Auto, Sse4, Avx2, Avx512 };
bool force_path(Path p) noexcept;

}  // namespace voveve_zida::tensor::vector_sort
