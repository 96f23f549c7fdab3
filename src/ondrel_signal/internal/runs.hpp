#pragma once
// Single passes over long signals (copies, products, scalings) in runs, with
// a question to the host (Ctrl-C) between runs: a pass over tens of millions
// of samples takes a good part of a second on a busy machine.
#include <algorithm>
#include <cstddef>

#include "base/cancel.hpp"

namespace ondrel_signal::internal {

inline constexpr std::size_t kRun = std::size_t{1} << 18;

// f(i0, i1) over consecutive runs of [0, n).
template <class F>
void in_runs(std::size_t n, F&& f) {
  for (std::size_t i0 = 0; i0 < n; i0 += kRun) {
    if (i0 != 0) base::check_cancel();
    f(i0, std::min(n, i0 + kRun));
  }
}

}  // namespace ondrel_signal::internal
