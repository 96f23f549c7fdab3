/*
 * Sums the rows of a matrix against a weight vector block by block, through one of three builds of
 * the same loop. Both public overloads end in the build chosen for the running CPU and differ only
 * in who owns the scratch buffer.
 */
#include "ondrel_ml/internal/row_dot.hpp"

#include <algorithm>
#include <vector>

#include "base/cpu.hpp"

namespace ondrel_ml::internal {

namespace {

using RowDotsFn = void (*)(const double*, std::size_t, std::size_t, const double*, const double*, double, double*,
                           double*);

// block_dots is always inlined, so each function compiles it for its own target. 130 rows run as
// blocks of 64, 64 and 2; a null start stays null instead of being advanced, so start0 serves
// every block.
#define ONDREL_ML_ROW_DOTS(NAME, TARGET)                                                                          \
  TARGET void NAME(const double* x, std::size_t rows, std::size_t p, const double* w, const double* start,         \
                   double start0, double* out, double* t) {                                                       \
    for (std::size_t i = 0; i < rows; i += kRowBlock) {                                                           \
      const std::size_t k = std::min(kRowBlock, rows - i);                                                        \
      block_dots(x + i * p, k, p, w, start ? start + i : nullptr, start0, out + i, t);                            \
    }                                                                                                             \
  }
ONDREL_ML_ROW_DOTS(row_dots_baseline, )
ONDREL_ML_ROW_DOTS(row_dots_avx2, __attribute__((target("avx2"))))
ONDREL_ML_ROW_DOTS(row_dots_avx512, __attribute__((target("avx512f"))))
#undef ONDREL_ML_ROW_DOTS

RowDotsFn best_row_dots() {
  // Chosen once, on the first call, testing the widest instruction set first.
  static const RowDotsFn fn = [] {
    if (base::cpu::has_avx512f()) return &row_dots_avx512;
    if (base::cpu::has_avx2()) return &row_dots_avx2;
    return &row_dots_baseline;
  }();
  return fn;
}

}  // namespace

void row_dots(const double* x, std::size_t rows, std::size_t p, const double* w, const double* start, double start0,
              double* out) {
  std::vector<double> t;
  row_dots(x, rows, p, w, start, start0, out, t);
}

void row_dots(const double* x, std::size_t rows, std::size_t p, const double* w, const double* start, double start0,
              double* out, std::vector<double>& scratch) {
  // The buffer only grows, and stale values in it are harmless: a short block's unused lanes are
  // summed but never written to out.
  if (scratch.size() < kRowBlock * p) scratch.resize(kRowBlock * p);
  best_row_dots()(x, rows, p, w, start, start0, out, scratch.data());
}

}  // namespace ondrel_ml::internal
