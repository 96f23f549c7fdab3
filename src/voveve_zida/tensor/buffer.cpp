#include "voveve_zida/tensor/buffer.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace voveve_zida::tensor::buffer {

void advise_huge_pages(const void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Below a few huge pages the hint buys nothing and costs a system call.
  constexpr std::size_t kMinBytes = std::size_t{4} << 20;
  constexpr std::uintptr_t kPage = 4096;
  if (p == nullptr || bytes < kMinBytes) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kPage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace voveve_zida::tensor::buffer
