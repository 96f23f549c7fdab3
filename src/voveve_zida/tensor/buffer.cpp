#include "voveve_zida/tensor/buffer.hpp"

#include <cstdint>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace voveve_zida::tensor::buffer {

namespace {

constexpr std::uintptr_t kPage = 4096;

// The whole pages inside [p, p + bytes): begin and length, length 0 when none.
std::pair<std::uintptr_t, std::uintptr_t> whole_pages(const void* p, std::size_t bytes) noexcept {
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kPage - 1);
  return {first, last > first ? last - first : 0};
}

}  // namespace

void advise_huge_pages(const void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Below a few huge pages the hint buys nothing and costs a system call.
  constexpr std::size_t kMinBytes = std::size_t{4} << 20;
  if (p == nullptr || bytes < kMinBytes) return;
  const auto [first, length] = whole_pages(p, bytes);
  if (length > 0) ::madvise(reinterpret_cast<void*>(first), length, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

void map_for_writing(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // A few pages are left to their faults. Kernels before 5.14 refuse the
  // advice (EINVAL), and the pages then come by faults as before.
  constexpr std::size_t kMinBytes = 16 * kPage;
  if (p == nullptr || bytes < kMinBytes) return;
  const auto [first, length] = whole_pages(p, bytes);
  if (length > 0) ::madvise(reinterpret_cast<void*>(first), length, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace voveve_zida::tensor::buffer
