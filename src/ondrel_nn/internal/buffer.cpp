#include "ondrel_nn/internal/buffer.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "base/cancel.hpp"

namespace ondrel_nn::buffer {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
constexpr std::size_t kWorthIt = std::size_t{4} << 20;  // bytes

}  // namespace

std::vector<double> zeros(std::size_t n) {
  std::vector<double> v;
  v.reserve(n);
  const std::size_t bytes = n * sizeof(double);
  if (bytes >= kWorthIt) {
    // Only whole huge pages inside the block; a refused hint changes nothing.
    const auto first = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t start = (first + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (first + bytes) & ~(kHugePage - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  }
  // Cleared a stretch at a time with a Ctrl-C check between stretches: the
  // buffers of a long sequence take a good part of a second to clear.
  constexpr std::size_t kStretch = std::size_t{1} << 20;
  while (v.size() < n) {
    if (!v.empty()) base::check_cancel();
    v.resize(v.size() + std::min(kStretch, n - v.size()));
  }
  return v;
}

void keep_freed_memory() noexcept {
  static const bool done = [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    return true;
  }();
  (void)done;
}

}  // namespace ondrel_nn::buffer
