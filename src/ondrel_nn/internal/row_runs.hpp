#pragma once
// Passes over the rows of a matrix whose rows may be of any length (the
// row-wise softmax and its relatives): each row's columns go in consecutive
// runs, with the host (Ctrl-C) asked every kRowRun elements. A row of tens of
// millions of columns takes seconds; short rows add up through the counter.
// The runs follow each other, so every sum keeps the order of one loop.
#include <cstddef>

#include "base/cancel.hpp"

namespace ondrel_nn::row_runs {

inline constexpr std::size_t kRowRun = std::size_t{1} << 16;

// f(c0, c1) over [0, cols) of one row.
template <class F>
void over_columns(std::size_t cols, base::CancelCounter& cancel, F&& f) {
  for (std::size_t c0 = 0; c0 < cols; c0 += kRowRun) {
    const std::size_t c1 = cols - c0 < kRowRun ? cols : c0 + kRowRun;
    f(c0, c1);
    cancel.add(c1 - c0);
  }
}

}  // namespace ondrel_nn::row_runs
