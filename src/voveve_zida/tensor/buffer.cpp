#include "voveve_zida/tensor/buffer.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace voveve_zida::tensor::buffer {

namespace {

#if defined(__linux__)
// The advice for the whole pages inside [p, p + bytes), given when the range
// holds at least min_bytes. Failures (an older kernel refusing the advice)
// leave the pages to come by faults as before.
void advise_pages(const void* p, std::size_t bytes, std::size_t min_bytes, int advice) noexcept {
  constexpr std::uintptr_t kPage = 4096;
  if (p == nullptr || bytes < min_bytes) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kPage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, advice);
}
#endif

}  // namespace

void advise_huge_pages(const void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Below a few huge pages the hint buys nothing and costs a system call.
  advise_pages(p, bytes, std::size_t{4} << 20, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

void map_for_writing(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // A few pages are left to their faults (MADV_POPULATE_WRITE: Linux 5.14).
  advise_pages(p, bytes, std::size_t{64} << 10, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace voveve_zida::tensor::buffer
