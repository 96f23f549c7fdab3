/*
 * Asks Linux to back a large buffer with transparent huge pages; elsewhere the call does nothing.
 */
#include "ondrel_frame/series/buffer.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ondrel_frame::series::buffer {

void advise_large(const void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (p == nullptr || bytes < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  // Rounds inward to multiples of 2 MiB: 5 MiB starting at address 1 MiB gives the range from 2 to
  // 6 MiB.
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  // Only whole huge pages inside the buffer; a failure leaves ordinary pages.
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace ondrel_frame::series::buffer
