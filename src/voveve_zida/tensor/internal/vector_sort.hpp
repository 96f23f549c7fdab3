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

// 64-bit integers through doubles. On 512-bit vectors the library sorts
// doubles about a fifth faster than 64-bit integers (on 256-bit vectors the two
// run alike). Every integer of magnitude at most 2^53 is exactly a double, and
// the conversion keeps the order and makes no -0.0, so runs within that range
// are sorted as doubles held in the integers' storage, and converted back.
// sort(std::int64_t*) takes this path by itself; the pieces are for callers
// that fuse the first conversion into a copy.
//
// Whether the path pays on this processor (512-bit vectors in use).
bool through_doubles() noexcept;
// Below this length the two conversion passes cost more than they save.
inline constexpr std::size_t kThroughDoublesMin = 4096;
// Writes to dst the bits of the doubles equal to src[0, n) while each element
// is within +-2^53; returns how many were written (n when all were). dst may
// be src. Call only where through_doubles() holds.
std::size_t to_doubles(const std::int64_t* src, std::size_t n, std::int64_t* dst) noexcept;
// The inverse of to_doubles, in place.
void from_doubles(std::int64_t* a, std::size_t n) noexcept;
// Sorts a run of to_doubles' output and converts it back to integers.
void sort_as_doubles(std::int64_t* a, std::size_t n);
// Sorts as integers, never through doubles.
void sort_ints(std::int64_t* a, std::size_t n);

// Which width runs. Auto takes the widest the processor has; the others are
// for tests that compare the widths, and return false (leaving Auto) where the
// processor lacks the instructions.
enum class Path { Auto, Sse4, Avx2, Avx512 };
bool force_path(Path p) noexcept;

}  // namespace voveve_zida::tensor::vector_sort
