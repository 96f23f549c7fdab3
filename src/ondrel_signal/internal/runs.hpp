#pragma once
// Single passes over long signals (copies, products, scalings) run in runs of
// this many samples, with a question to the host (Ctrl-C) between them
// (base::in_runs): a pass over tens of millions of samples takes a good part
// of a second on a busy machine.
#include <cstddef>

namespace ondrel_signal::internal {

inline constexpr std::size_t kRun = std::size_t{1} << 18;

}  // namespace ondrel_signal::internal
