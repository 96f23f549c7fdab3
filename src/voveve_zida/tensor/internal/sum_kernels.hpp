#pragma once
// The inner loops of the tensor sums, compiled for the x86-64 base, AVX2 and
// AVX-512 and chosen by what the processor has (base::cpu, which
// DIZIDODA_CPU caps). No width changes a result: integer sums are exact,
// and every f64 accumulator takes its terms in storage order whatever the
// width, so each kernel gives the same bits on every path.
#include <cstddef>
#include <cstdint>

namespace voveve_zida::tensor::sum_kernels {

// The sum of n i32 values in 64 bits, exact for n < 2^32 (no such sum can
// leave 64 bits).
std::int64_t sum_i32(const std::int32_t* x, std::size_t n) noexcept;

// The exact sum of n i64 values, n < 2^32.
__int128 sum_i64(const std::int64_t* x, std::size_t n) noexcept;

// acc[i] += double(x[k * stride + i]) for k = 0 .. rows - 1 in that order and
// i < width: the f32 rows of a block added into one f64 accumulator per
// column, row after row.
void add_f32_rows(double* acc, const float* x, std::size_t rows, std::size_t stride, std::size_t width) noexcept;

// out[r] += double(x[r * stride + k]) for k = 0 .. len - 1 in that order,
// for r < rows: each f32 row added into its f64 accumulator in storage order.
void add_f32_row_sums(double* out, const float* x, std::size_t rows, std::size_t stride, std::size_t len) noexcept;

}  // namespace voveve_zida::tensor::sum_kernels
