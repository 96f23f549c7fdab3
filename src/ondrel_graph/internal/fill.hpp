#pragma once
// Large dense tables (all-pairs distances, flow matrices) filled a block at a
// time: writing gigabytes takes seconds of page faults, which a Ctrl-C must
// be able to stop.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/cancel.hpp"

namespace ondrel_graph::internal {

inline std::vector<double> filled(std::size_t cells, double value) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::vector<double> out;
  out.reserve(cells);
  while (out.size() < cells) {
    base::check_cancel();
    out.insert(out.end(), std::min(kBlock, cells - out.size()), value);
  }
  return out;
}

}  // namespace ondrel_graph::internal
