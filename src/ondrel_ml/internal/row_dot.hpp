#pragma once
// Per-row sums of a row-major matrix against one weight vector, each row
// summed in column order from its own start value. A row's sum is a chain of
// dependent additions; the chains of a block of rows run side by side on a
// transposed copy of the block, so the additions vectorise across rows while
// every row keeps its own order.
#include <cstddef>
#include <vector>

namespace ondrel_ml::internal {

inline constexpr std::size_t kRowBlock = 64;

// out[r] = start[r] (or `start0` when start is null), then out[r] += x[r, j] * w[j]
// for j = 0..p-1, for rows r in [0, rows).
void row_dots(const double* x, std::size_t rows, std::size_t p, const double* w, const double* start, double start0,
              double* out);
// The same with a caller's scratch buffer (resized as needed), for callers
// that run it once per block.
void row_dots(const double* x, std::size_t rows, std::size_t p, const double* w, const double* start, double start0,
              double* out, std::vector<double>& scratch);

// The block transposed: t[j * kRowBlock + r] = x[r, j].
[[gnu::always_inline]] inline void transpose_block(const double* x, std::size_t rows, std::size_t p, double* t) {
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < p; ++j) t[j * kRowBlock + r] = x[r * p + j];
}

// block_dots from a block transposed already (by transpose_block).
[[gnu::always_inline]] inline void transposed_block_dots(const double* t, std::size_t rows, std::size_t p,
                                                         const double* w, const double* start, double start0,
                                                         double* out) {
  double acc[kRowBlock];
  for (std::size_t r = 0; r < kRowBlock; ++r) acc[r] = start ? (r < rows ? start[r] : 0.0) : start0;
  for (std::size_t j = 0; j < p; ++j) {
    const double wj = w[j];
    const double* col = t + j * kRowBlock;
    for (std::size_t r = 0; r < kRowBlock; ++r) acc[r] += col[r] * wj;
  }
  for (std::size_t r = 0; r < rows; ++r) out[r] = acc[r];
}

// One block of at most kRowBlock rows, for kernels that inline it into their
// own instruction-set variants; `t` is scratch of kRowBlock * p values.
[[gnu::always_inline]] inline void block_dots(const double* x, std::size_t rows, std::size_t p, const double* w,
                                              const double* start, double start0, double* out, double* t) {
  transpose_block(x, rows, p, t);
  transposed_block_dots(t, rows, p, w, start, start0, out);
}

}  // namespace ondrel_ml::internal
